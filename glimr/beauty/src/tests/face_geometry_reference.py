#!/usr/bin/python3
"""Reference face geometry, written from the construction rules on its own.

    face_geometry_reference.py INPUT faceoff SCALE ANGLE
    face_geometry_reference.py INPUT alpha ANGLE
    face_geometry_reference.py INPUT mesh SCALE

INPUT holds 90 lines "x y". Prints one line per output point ("x y") or
weight, in double precision.
"""

import math
import struct
import sys


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def add(a, b):
    return (a[0] + b[0], a[1] + b[1])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1])


def mul(k, a):
    return (k * a[0], k * a[1])


def mid(a, b):
    return ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)


def dist(a, b):
    return math.hypot(a[0] - b[0], a[1] - b[1])


def lerp(a, b, t):
    return (a[0] * (1 - t) + b[0] * t, a[1] * (1 - t) + b[1] * t)


NAN = (float("nan"), float("nan"))


def invalid(p):
    return math.isnan(p[0]) or math.isnan(p[1])


def intersect(a1, a2, b1, b2):
    big = 3.4028235e38
    ka = big if abs(a1[0] - a2[0]) < 1e-8 else (a1[1] - a2[1]) / (a1[0] - a2[0])
    kb = big if abs(b1[0] - b2[0]) < 1e-8 else (b1[1] - b2[1]) / (b1[0] - b2[0])
    if abs(ka - kb) < 1e-8:
        return NAN
    if ka == big:
        if kb == big:
            return NAN
        x = a1[0]
        y = b1[1] if abs(kb) < 1e-8 else b2[1] + (a1[0] - b2[0]) * kb
    elif kb == big:
        x = b1[0]
        y = a1[1] if abs(ka) < 1e-8 else a2[1] + (b1[0] - a2[0]) * ka
    elif abs(ka) < 1e-8:
        y = a1[1]
        x = b2[0] + (a1[1] - b2[1]) / kb
    elif abs(kb) < 1e-8:
        y = b1[1]
        x = a2[0] + (b1[1] - a2[1]) / ka
    else:
        x = (ka * a2[0] - kb * b2[0] + b2[1] - a2[1]) / (ka - kb)
        y = a2[1] + (x - a2[0]) * ka

    def inside(v, e1, e2):
        return min(e1, e2) <= v <= max(e1, e2)

    if inside(x, a1[0], a2[0]) and inside(x, b1[0], b2[0]) and inside(y, a1[1], a2[1]) \
            and inside(y, b1[1], b2[1]):
        return (x, y)
    return NAN


def line_distance(p, l1, l2):
    a, b, c = dist(l1, p), dist(l2, p), dist(l1, l2)
    s = (a + b + c) / 2
    k = s * (s - a) * (s - b) * (s - c)
    return 0.0 if k < 1e-5 else 2 * math.sqrt(k) / c


def ring_angle(deg):
    return f32(deg * 3.141592653589793 / 180)


def head(P):
    Q = list(P) + [None] * 75
    first = dist(P[39], P[0]) < dist(P[35], P[0])
    if first:
        for a, b in ((35, 39), (36, 38), (40, 42)):
            Q[a], Q[b] = Q[b], Q[a]
        Q[55] = add(P[37], mul(3, sub(P[36], P[37])))
    second = dist(P[49], P[18]) < dist(P[45], P[18])
    if second:
        for a, b in ((45, 49), (46, 48), (50, 52)):
            Q[a], Q[b] = Q[b], Q[a]
        Q[63] = add(P[47], mul(3, sub(P[46], P[47])))
    if first or second:
        Q[83] = mid(P[55], P[63])
    C = Q[83]
    D = sub(C, P[9])
    n = math.hypot(*D)
    if n == 0:
        u, alpha = (0.0, -1.0), 2 * math.pi
    else:
        u = (D[0] / n, D[1] / n)
        alpha = math.atan2(D[0], D[1]) + math.pi
    Q[90] = add(P[1], mul(2 * dist(P[0], P[1]), u))
    Q[91] = add(P[17], mul(2 * dist(P[17], P[18]), u))
    T = add(P[59], mul(2.4 * dist(P[59], C), u))
    Q[94] = T
    rt, r91, r90 = dist(T, C), dist(Q[91], C), dist(Q[90], C)

    def R(p):
        ca, sa = math.cos(-alpha), math.sin(-alpha)
        dx, dy = p[0] - C[0], p[1] - C[1]
        return (C[0] + ca * dx - sa * dy, C[1] + sa * dx + ca * dy)

    for th, b, a in ((60, 92, 95), (30, 93, 96)):
        t = math.radians(th)
        Q[b] = R((C[0] + math.cos(t) * r91, C[1] - math.sin(t) * rt))
        Q[a] = R((C[0] - math.cos(t) * r90, C[1] - math.sin(t) * rt))
    Q[97] = Q[98] = (0.0, 0.0)
    E = {35: Q[35], 39: Q[39], 45: Q[45], 49: Q[49]}
    return Q, E, alpha


def corner(P, k, ref, e, contour):
    # The line through P_ref and P_k, evaluated at the continued x.
    X = P[k][0] + 0.9 * (P[k][0] - P[ref][0])
    slope = (P[k][1] - P[ref][1]) / (P[k][0] - P[ref][0])
    Y = P[ref][1] + (X - P[ref][0]) * slope
    p = (X, Y)
    if dist(contour, e) < dist(p, e):
        p = add(e, mul(dist(contour, e) / dist(p, e), sub(p, e)))
    return p


def rings(P, Q, E, alpha, mesh):
    r = dist(E[35], E[39]) / 50
    r2 = dist(E[45], E[49]) / 50
    a, b = (44, 54) if mesh else (43, 53)

    def upper(first, out, sign, rad):
        for m in (-1, 0, 1):
            phi = alpha + ring_angle(sign * m * 60)
            f = (1 + 0.3 * math.sin(ring_angle((2 - abs(m)) * 45))) * 10 * rad
            p = P[first + m + 1]
            Q[out + m + 1] = (p[0] + math.sin(phi) * f, p[1] + math.cos(phi) * f)

    def lower(first, out, sign, rad):
        for m in (-1, 0, 1):
            phi = alpha + ring_angle(sign * m * 60)
            c = ((2 if mesh else 3) - abs(m)) * 90
            f = (1 + 0.3 * math.sin(ring_angle(c))) * 16 * rad
            p = P[first + m + 1]
            Q[out + m + 1] = (p[0] - math.sin(phi) * f, p[1] - math.cos(phi) * f)

    Q[111] = corner(P, 35, a, E[35], P[0])
    upper(36, 112, 1, r)
    Q[115] = mid(E[39], P[55])
    lower(40, 116, 1, r)
    Q[119], Q[120] = mid(Q[116], Q[117]), mid(Q[117], Q[118])
    Q[121] = corner(P, 45, b, E[45], P[18])
    upper(46, 122, -1, r2)
    Q[125] = mid(E[49], P[63])
    lower(50, 126, -1, r2)
    Q[129], Q[130] = mid(Q[126], Q[127]), mid(Q[127], Q[128])


def crossing(P, inner, far, first, last):
    for i in range(first, last):
        x = intersect(inner, far, P[i], P[i + 1])
        if not invalid(x):
            return x
    best = min(range(first, last), key=lambda i: (line_distance(P[i], far, inner), i))
    return P[best]


def face_off(P, s, b):
    Q, E, alpha = head(P)
    n = dist(P[18], P[0])
    w = (1.0, 0.0) if n == 0 else ((P[18][0] - P[0][0]) / n, (P[18][1] - P[0][1]) / n)
    p = (-w[1], w[0]) if P[18][0] >= P[0][0] else (w[1], -w[0])

    def dot(a, c):
        return a[0] * c[0] + a[1] * c[1]

    hL = abs(dot(sub(P[1], P[62]), w))
    hR = abs(dot(sub(P[17], P[56]), w))
    vD = abs(dot(sub(P[9], P[64]), p))
    vU = abs(dot(sub(P[87], P[64]), p))
    c = P[64]
    L, Rt, Dn, Up = mul(s * hL, w), mul(s * hR, w), mul(s * vD, p), mul(s * vU, p)
    Q[99] = sub(sub(c, L), Up)
    Q[100] = sub(c, L)
    Q[101] = add(sub(c, L), Dn)
    Q[102] = add(c, Dn)
    Q[103] = add(add(c, Rt), Dn)
    Q[104] = add(c, Rt)
    Q[105] = sub(add(c, Rt), Up)
    Q[106] = sub(c, Up)
    cb = math.cos(b)
    X = crossing(P, P[65], sub(P[65], mul(10 * hL, w)), 0, 9)
    t = 4 * cb - 4 if b >= 0 else min(1.8 - 1.8 * cb, 0.5)
    Q[107] = lerp(X, P[65], t)
    X = crossing(P, P[66], add(P[66], mul(10 * hR, w)), 9, 18)
    t = 4 * cb - 4 if b < 0 else min(1.8 - 1.8 * cb, 0.5)
    Q[108] = lerp(X, P[66], t)
    if b >= 0:
        if (P[56][0] - P[0][0]) * (P[18][0] - P[0][0]) > 0:
            Q[109] = lerp(P[0], P[56], 3 * cb - 3)
        else:
            Q[109] = P[0]
        Q[110] = lerp(P[18], P[62], min(1.2 - 1.2 * cb, 0.5))
    else:
        Q[109] = lerp(P[0], P[56], min(1.2 - 1.2 * cb, 0.5))
        if (P[18][0] - P[62][0]) * (P[18][0] - P[0][0]) > 0:
            Q[110] = lerp(P[18], P[62], 3 * cb - 3)
        else:
            Q[110] = P[18]
    rings(P, Q, E, alpha, False)
    M = mid(P[56], P[62])
    A, B = mid(Q[109], M), mid(Q[110], M)
    k1, k2, k3 = max(0, 15 * cb - 14), max(0, 12 * cb - 11), max(0, 8 * cb - 7)
    G, H = mid(Q[107], P[65]), mid(Q[108], P[66])
    if b >= 0:
        Q[131] = lerp(mid(E[35], P[57]), A, k1)
        Q[132] = B
        U = lerp(mid(Q[4], P[65]), G, k2)
        V = add(U, mul(0.8, sub(Q[109], A)))
        Q[107] = lerp(V, Q[107], k3)
        Q[133], Q[134] = U, H
    else:
        Q[131] = A
        Q[132] = lerp(mid(E[45], P[61]), B, k1)
        U = lerp(mid(Q[14], P[66]), H, k2)
        V = add(U, mul(0.8, sub(Q[110], B)))
        Q[108] = lerp(V, Q[108], k3)
        Q[133], Q[134] = G, U
    return Q[:135]


RING = [(99, 95), (99, 96), (99, 90), (100, 90), (100, 0), (100, 1), (100, 2), (100, 3),
        (100, 4), (101, 4), (101, 5), (101, 6), (101, 7), (102, 7), (102, 8), (102, 9),
        (102, 10), (102, 11), (103, 11), (103, 12), (103, 13), (103, 14), (104, 14),
        (104, 15), (104, 16), (104, 17), (104, 18), (104, 91), (105, 91), (105, 93),
        (105, 92), (106, 92), (106, 94), (106, 95)]


def mesh(P, s):
    Q, E, alpha = head(P)
    v = mul(s, sub(P[54], P[44]))
    n = (-v[1], v[0])
    c = P[64]
    Q[99] = sub(sub(c, v), n)
    Q[100] = sub(c, v)
    Q[101] = add(sub(c, v), n)
    Q[102] = add(c, n)
    Q[103] = add(add(c, v), n)
    Q[104] = add(c, v)
    Q[105] = sub(add(c, v), n)
    Q[106] = sub(c, n)
    Q[107] = mid(P[65], P[3])
    Q[108] = mid(P[66], P[15])
    Q[109] = mid(P[57], E[35])
    Q[110] = mid(P[61], E[45])
    rings(P, Q, E, alpha, True)
    for k, (a, b) in enumerate(RING):
        Q[131 + k] = mid(Q[a], Q[b])
    return Q


def alpha_weights(b):
    w = [1.0] * 135
    a = b * 180 / math.pi

    def c(x):
        return min(1.0, max(0.0, x))

    def scale(points, x):
        for i in points:
            w[i] *= c(x)

    if b < -0.6108652:
        scale([27, 45], (a + 35) * 0.2 + 1)
        scale(list(range(10, 19)) + [28, 34, 46, 52, 88], (a + 40) * 0.2 + 1)
        scale([29, 33, 47, 51], (a + 45) * 0.1 + 1)
        scale([30, 31, 32, 48, 49, 50], (a + 50) * 0.2 + 1)
        scale([60, 70, 78], (a + 45) * 0.2 + 1)
        scale([61, 66], (a + 45) * 0.5 + 1)
        scale([62, 63], (a + 55) * 0.1 + 1)
        scale([71, 72, 79, 80], (a + 45) * 0.3 + 1)
    if b > 0.6108652:
        scale([19, 35], 1 - (a - 35) * 0.2)
        scale(list(range(0, 9)) + [20, 26, 36, 42, 86], 1 - (a - 40) * 0.2)
        scale([21, 25, 37, 41], 1 - (a - 45) * 0.1)
        scale([22, 23, 24, 38, 39, 40], 1 - (a - 50) * 0.2)
        scale([55, 56], 1 - (a - 55) * 0.1)
        scale([57, 65], 1 - (a - 42) * 0.5)
        scale([58, 68, 76], 1 - (a - 42) * 0.2)
        scale([67, 74, 75, 82], 1 - (a - 42) * 0.3)
    w[90], w[91] = w[1], w[17]
    for i in range(92, 97):
        w[i] = 1.0
    w[97] = w[98] = 0.0
    for i in range(99, 107):
        w[i] = min(w[44], w[54], w[64])
    w[107] = w[109] = w[111] = w[35]
    w[108] = w[110] = w[121] = w[45]
    for k in range(7):
        w[112 + k] = w[36 + k]
        w[122 + k] = w[46 + k]
    w[119], w[120] = (w[40] + w[41]) / 2, (w[41] + w[42]) / 2
    w[129], w[130] = (w[50] + w[51]) / 2, (w[51] + w[52]) / 2
    w[131] = w[133] = w[36]
    w[132] = w[134] = w[46]
    return w


def main(argv):
    with open(argv[1]) as f:
        P = [tuple(float(v) for v in line.split()) for line in f if line.strip()]
    if len(P) != 90:
        sys.exit("90 points expected")
    mode = argv[2]
    if mode == "faceoff":
        for q in face_off(P, float(argv[3]), float(argv[4])):
            print("%.10g %.10g" % q)
    elif mode == "mesh":
        for q in mesh(P, float(argv[3])):
            print("%.10g %.10g" % q)
    elif mode == "alpha":
        for v in alpha_weights(float(argv[3])):
            print("%.10g" % v)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
