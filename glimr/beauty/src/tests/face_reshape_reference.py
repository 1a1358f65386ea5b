#!/usr/bin/python3
"""Reference region vectors of face reshaping, written from the region table
on its own.

    face_reshape_reference.py INPUT WIDTH HEIGHT PITCH YAW

INPUT holds 95 lines "x y" (point set 0, relative to the region). Prints
the 92 region floats, then pitch, yaw (radians) and the eye-line angle, one
a line, in double precision.
"""

import math
import sys


def add(a, b):
    return (a[0] + b[0], a[1] + b[1])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1])


def mul(k, a):
    return (k * a[0], k * a[1])


def mid(a, b):
    return ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)


def d(a, b):
    return math.hypot(a[0] - b[0], a[1] - b[1])


def theta(a, b):
    return math.atan2(b[1] - a[1], b[0] - a[0]) + math.pi / 2


def mean(P, i, j):
    pts = P[i:j + 1]
    return (sum(p[0] for p in pts) / len(pts), sum(p[1] for p in pts) / len(pts))


def regions(P, W, H, pitch, yaw):
    E = mid(P[55], P[63])
    B = mid(P[23], P[31])
    N = mid(P[56], P[62])
    M = mul(0.25, add(add(P[67], P[71]), add(P[75], P[79])))
    mw = d(P[65], P[66]) / W
    mh = d(P[69], P[77]) / H
    j45 = mid(P[4], P[5])
    j1314 = mid(P[13], P[14])
    out = []
    out += [d(P[35], P[39]) / W, d(P[37], P[41]) / H, P[43][0] / W, P[43][1] / H]
    out += [d(P[45], P[49]) / W, d(P[47], P[51]) / H, P[53][0] / W, P[53][1] / H]
    c = mid(P[59], E)
    out += [c[0] / W, c[1] / H, d(P[57], P[61]) / W, d(E, P[59]) / H]
    out += [0.0, 0.0, 0.0, 0.0]
    out += [P[64][0] / W, P[64][1] / H, ((d(P[57], P[61]) + d(P[56], P[62])) / 2) / W,
            d(N, P[59]) / H]
    c = mid(P[57], P[61])
    out += [c[0] / W, c[1] / H, M[0] / W, M[1] / H]
    nearest = min(d(M, P[4]), d(M, P[5]), d(M, P[13]), d(M, P[14]))
    out += [min(mw, max(0.75 * mw, nearest / W)),
            min(mh, min(0.9 * d(M, P[9]), d(M, P[59])) / H), mw / 3, d(P[2], P[8]) / H]
    out += [mw / 3, d(P[10], P[16]) / H, j45[0] / W, j45[1] / H]
    out += [j1314[0] / W, j1314[1] / H, theta(P[1], P[8]), theta(P[10], P[17])]
    out += [P[65][0] / W, P[65][1] / H, P[66][0] / W, P[66][1] / H]
    out += [((P[4][0] + P[14][0]) / 2) / W, (0.6 * P[4][1] + 0.4 * P[14][1]) / H,
            d(P[3], P[15]) / W, d(P[9], P[59]) / H]
    m = mean(P, 19, 26)
    out += [d(P[19], P[23]) / W, d(P[21], P[25]) / H, m[0] / W, m[1] / H]
    m = mean(P, 27, 34)
    out += [d(P[27], P[31]) / W, d(P[29], P[33]) / H, m[0] / W, m[1] / H]
    c = mid(P[1], P[17])
    out += [d(P[0], P[18]) / W, 1.1 * d(P[9], B) / H, c[0] / W, c[1] / H]
    out += [d(P[2], P[57]) / W, d(P[1], P[8]) / H, (0.07 * N[0] + 0.93 * j45[0]) / W,
            (0.07 * N[1] + 0.93 * j45[1]) / H]
    out += [d(P[16], P[61]) / W, d(P[10], P[16]) / H, (0.07 * N[0] + 0.93 * j1314[0]) / W,
            (0.07 * N[1] + 0.93 * j1314[1]) / H]
    out += [N[0] / W, N[1] / H, theta(P[2], P[8]), theta(P[10], P[16])]
    limit = 0.8353981
    yc = max(-limit, min(limit, math.radians(yaw)))
    cy = math.cos(yc)
    k = (yc + limit) / 1.6707963
    S = sub(mid(P[0], P[18]), mid(P[3], P[15]))
    A = add(P[0], mul(1.5, S))
    Z = add(P[18], mul(1.5, S))
    out += [(d(P[0], P[18]) / W) / cy, d(mid(P[3], P[15]), mid(P[0], P[18])) / H,
            ((A[0] + (Z[0] - A[0]) / (2 * cy)) * (1 - k) + (Z[0] + (A[0] - Z[0]) / (2 * cy)) * k)
            / W, ((A[1] + Z[1]) / 2) / H]
    c = mid(P[0], P[1])
    out += [d(P[0], P[35]) / W, d(P[0], P[2]) / H, c[0] / W, c[1] / H]
    c = mid(P[17], P[18])
    out += [d(P[18], P[45]) / W, d(P[16], P[18]) / H, c[0] / W, c[1] / H]
    out += [theta(P[0], P[2]), theta(P[16], P[18]), d(P[0], P[35]) / W, d(P[0], P[3]) / H]
    out += [P[1][0] / W, P[1][1] / H, theta(P[0], P[3]), theta(P[15], P[18])]
    out += [d(P[18], P[45]) / W, d(P[15], P[18]) / H, P[17][0] / W, P[17][1] / H]
    assert len(out) == 92
    angles = [math.radians(pitch), math.radians(yaw),
              math.atan2(P[53][1] - P[43][1], P[53][0] - P[43][0])]
    return out + angles


def main():
    path, W, H, pitch, yaw = sys.argv[1], *map(float, sys.argv[2:6])
    with open(path) as f:
        P = [tuple(map(float, line.split())) for line in f if line.strip()]
    assert len(P) == 95
    for v in regions(P, W, H, pitch, yaw):
        print("%.12g" % v)


if __name__ == "__main__":
    main()
