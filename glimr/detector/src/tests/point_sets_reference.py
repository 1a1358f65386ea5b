#!/usr/bin/python3
"""Reference point sets of the faces in a tracker stand-in script.

    point_sets_reference.py SCRIPT WIDTH HEIGHT

Places each face of the script's first step as the stand-in does (through
make_face.py, found on PYTHONPATH or beside the stand-in), builds point set
0 (95 points) and point set 1 (165 points) from the 90 tracker points
following the layout tables, and prints them in the JSON form of facedump:
{"width": W, "height": H, "faces": [{"id": N, "set0": {...}, "set1": {...}}]}.

Every point is rounded to single precision where the SDK stores it: the
tracker's points, each set-0 point, each set-1 point.
"""

import json
import math
import struct
import sys

import make_face


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def P(x, y):
    return (f32(x), f32(y))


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


def set0(t, s):
    """The 95-point layout from tracker points t and scores s."""
    p = [None] * 95
    q = [None] * 95

    def put(i, point, score):
        p[i] = P(*point)
        q[i] = f32(score)

    put(0, mid(t[0], t[1]), (s[0] + s[1]) / 2)
    for i in range(1, 18):
        put(i, t[i + 1], s[i + 1])
    put(18, mid(t[19], t[20]), (s[19] + s[20]) / 2)
    for i in range(19, 27):
        put(i, t[i + 2], s[i + 2])
    for i in range(27, 35):
        put(i, t[i + 2], s[i + 2])
    put(35, (t[37][0], t[37][1] + (t[41][0] - t[37][0]) / 40), s[37])
    put(36, t[38], s[38])
    put(37, t[39], s[39])
    put(38, t[40], s[40])
    put(39, t[41], s[41])
    put(40, add(t[40], mul(0.98, sub(t[42], t[40]))), s[42])
    put(41, add(t[39], mul(0.95, sub(t[43], t[39]))), s[43])
    put(42, add(t[38], mul(0.9, sub(t[44], t[38]))), s[44])
    put(43, (sum(t[i][0] for i in range(37, 45)) / 8, sum(t[i][1] for i in range(37, 45)) / 8),
        sum(s[37:45]) / 8)
    put(44, mid(t[39], t[43]), s[88])
    put(45, (t[45][0], t[45][1] + (t[45][0] - t[49][0]) / 40), s[45])
    put(46, t[46], s[46])
    put(47, t[47], s[47])
    put(48, t[48], s[48])
    put(49, t[49], s[49])
    put(50, add(t[48], mul(0.98, sub(t[50], t[48]))), s[50])
    put(51, add(t[47], mul(0.95, sub(t[51], t[47]))), s[51])
    put(52, add(t[46], mul(0.9, sub(t[52], t[46]))), s[52])
    put(53, (sum(t[i][0] for i in range(45, 53)) / 8, sum(t[i][1] for i in range(45, 53)) / 8),
        sum(s[45:53]) / 8)
    put(54, mid(t[47], t[51]), s[89])
    put(55, mid(t[41], t[54]), (s[41] + s[54]) / 2)
    put(56, add(add(mul(0.45, t[56]), mul(0.1, t[53])), mul(0.45, t[57])),
        0.45 * s[56] + 0.1 * s[53] + 0.45 * s[57])
    for i in range(57, 62):
        put(i, t[i + 1], s[i + 1])
    put(62, add(add(mul(0.45, t[64]), mul(0.1, t[53])), mul(0.45, t[63])),
        0.45 * s[64] + 0.1 * s[53] + 0.45 * s[63])
    put(63, mid(t[49], t[54]), (s[49] + s[54]) / 2)
    put(64, t[53], s[53])
    put(65, t[66], s[66])
    put(66, t[72], s[72])
    for i in range(67, 72):
        put(i, t[i], s[i])
    put(72, mid(t[81], t[82]), (s[81] + s[82]) / 2)
    put(73, t[80], s[80])
    put(74, mid(t[78], t[79]), (s[78] + s[79]) / 2)
    for i, k in zip(range(75, 80), (77, 76, 75, 74, 73)):
        put(i, t[k], s[k])
    put(80, mid(t[83], t[84]), (s[83] + s[84]) / 2)
    put(81, t[85], s[85])
    put(82, mid(t[86], t[87]), (s[86] + s[87]) / 2)
    put(83, mid(p[55], p[63]), (q[55] + q[63]) / 2)
    put(84, mid(p[23], p[31]), (q[23] + q[31]) / 2)
    put(85, mid(p[59], p[77]), (q[59] + q[77]) / 2)
    put(86, add(p[35], sub(p[35], p[6])), 1.0)
    put(87, add(p[64], mul(1.4, sub(p[64], p[9]))), 1.0)
    put(88, add(p[45], sub(p[45], p[12])), 1.0)
    put(89, add(p[83], sub(p[83], p[59])), 1.0)
    put(90, mid(p[57], p[58]), (q[57] + q[58]) / 2)
    put(91, mid(p[60], p[61]), (q[60] + q[61]) / 2)
    put(92, ((p[2][0] + p[3][0] + p[57][0]) / 3, (p[2][1] + p[3][1] + p[57][1]) / 3),
        (q[2] + q[3] + q[57]) / 3)
    put(93, ((p[15][0] + p[16][0] + p[61][0]) / 3, (p[15][1] + p[16][1] + p[61][1]) / 3),
        (q[15] + q[16] + q[61]) / 3)
    put(94, mid(p[73], p[81]), (q[73] + q[81]) / 2)
    return p, q


def tail(corner, centre, anchor, contour):
    """The eye tail: on the line through centre and corner, 0.9 of their x
    distance beyond the corner, pulled back to the contour's distance."""
    x = corner[0] + 0.9 * (corner[0] - centre[0])
    if corner[0] != centre[0]:
        y = centre[1] + (corner[1] - centre[1]) / (corner[0] - centre[0]) * (x - centre[0])
        c = (x, y)
    else:
        c = add(corner, mul(0.9, sub(corner, centre)))
    limit = dist(anchor, contour)
    if dist(anchor, c) > limit:
        c = add(anchor, mul(limit / dist(anchor, c), sub(c, anchor)))
    return c


def set1(p0, q0, scale=3.0):
    p = [(0.0, 0.0)] * 165
    q = [0.0] * 165
    for i in range(90):
        p[i] = p0[i]
        q[i] = q0[i]
    P0 = p0

    def put(i, point, score):
        p[i] = P(*point)
        q[i] = f32(score)

    d = sub(P0[83], P0[9])
    if d == (0.0, 0.0):
        u, alpha = (0.0, -1.0), 2 * math.pi
    else:
        u = mul(1 / math.hypot(*d), d)
        alpha = math.atan2(d[0], d[1]) + math.pi

    def rot(dx, dy):
        return (dx * math.cos(alpha) + dy * math.sin(alpha),
                -dx * math.sin(alpha) + dy * math.cos(alpha))

    put(90, add(P0[1], mul(2 * dist(P0[1], P0[0]), u)), q0[1])
    put(91, add(P0[17], mul(2 * dist(P0[18], P0[17]), u)), q0[17])
    put(94, add(P0[59], mul(2.4 * dist(P0[83], P0[59]), u)), 1.0)
    av = dist(P0[83], p[94])
    aA = dist(P0[83], p[90])
    aB = dist(P0[83], p[91])
    c60, s60 = math.cos(math.radians(60)), math.sin(math.radians(60))
    c30, s30 = math.cos(math.radians(30)), math.sin(math.radians(30))
    put(92, add(P0[83], rot(aB * c60, -av * s60)), 1.0)
    put(93, add(P0[83], rot(aB * c30, -av * s30)), 1.0)
    put(95, add(P0[83], rot(-aA * c60, -av * s60)), 1.0)
    put(96, add(P0[83], rot(-aA * c30, -av * s30)), 1.0)
    e = mul(scale, sub(P0[54], P0[44]))
    n = (-e[1], e[0])
    box = min(q0[44], q0[54], q0[64])
    tip = P0[64]
    put(99, sub(sub(tip, e), n), box)
    put(100, sub(tip, e), box)
    put(101, add(sub(tip, e), n), box)
    put(102, add(tip, n), box)
    put(103, add(add(tip, e), n), box)
    put(104, add(tip, e), box)
    put(105, sub(add(tip, e), n), box)
    put(106, sub(tip, n), box)

    swapA = dist(P0[0], P0[35]) > dist(P0[0], P0[39])
    swapB = dist(P0[18], P0[45]) > dist(P0[18], P0[49])
    outerA, innerA = (P0[39], P0[35]) if swapA else (P0[35], P0[39])
    outerB, innerB = (P0[49], P0[45]) if swapB else (P0[45], P0[49])

    put(107, mid(P0[3], P0[65]), (q0[3] + q0[65]) / 2)
    put(108, mid(P0[15], P0[66]), (q0[15] + q0[66]) / 2)
    put(109, mid(outerA, P0[57]), (q0[35] + q0[57]) / 2)
    put(110, mid(outerB, P0[61]), (q0[45] + q0[61]) / 2)
    put(111, tail(P0[35], P0[44], outerA, P0[0]), q0[35])
    put(121, tail(P0[45], P0[54], outerB, P0[18]), q0[45])
    put(115, mid(innerA, P0[55]), q0[39])
    put(125, mid(innerB, P0[63]), q0[49])
    wA = dist(P0[35], P0[39])
    wB = dist(P0[45], P0[49])
    rA, rA2, rB, rB2 = wA * 10 / 50, wA * 16 / 50, wB * 10 / 50, wB * 16 / 50

    def kU(j):
        return 1 + 0.3 * math.sin((2 - abs(j)) * math.pi / 4)

    def kL(j):
        return 1 + 0.3 * math.sin((2 - abs(j)) * math.pi / 2)

    for index, L, j in ((112, 36, -1), (113, 37, 0), (114, 38, 1)):
        a = alpha + math.radians(j * 60)
        put(index, add(P0[L], mul(rA * kU(j), (math.sin(a), math.cos(a)))), q0[L])
    for index, M, j in ((116, 40, -1), (117, 41, 0), (118, 42, 1)):
        a = alpha + math.radians(j * 60)
        put(index, sub(P0[M], mul(rA2 * kL(j), (math.sin(a), math.cos(a)))), q0[M])
    put(119, mid(p[116], p[117]), (q0[40] + q0[41]) / 2)
    put(120, mid(p[118], p[117]), (q0[41] + q0[42]) / 2)
    for index, L, j in ((122, 46, -1), (123, 47, 0), (124, 48, 1)):
        a = alpha - math.radians(j * 60)
        put(index, add(P0[L], mul(rB * kU(j), (math.sin(a), math.cos(a)))), q0[L])
    for index, M, j in ((126, 50, -1), (127, 51, 0), (128, 52, 1)):
        a = alpha - math.radians(j * 60)
        put(index, sub(P0[M], mul(rB2 * kL(j), (math.sin(a), math.cos(a)))), q0[M])
    put(129, mid(p[126], p[127]), (q0[50] + q0[51]) / 2)
    put(130, mid(p[128], p[127]), (q0[51] + q0[52]) / 2)

    if swapA:
        for a, b in ((35, 39), (36, 38), (40, 42)):
            p[a], p[b] = P0[b], P0[a]
        put(55, add(P0[37], mul(3, sub(P0[36], P0[37]))), q0[55])
    if swapB:
        for a, b in ((45, 49), (46, 48), (50, 52)):
            p[a], p[b] = P0[b], P0[a]
        put(63, add(P0[47], mul(3, sub(P0[46], P0[47]))), q0[63])

    ring = [(95, 99), (96, 99), (90, 99), (90, 100), (0, 100), (1, 100), (2, 100), (3, 100),
            (4, 100), (4, 101), (5, 101), (6, 101), (7, 101), (7, 102), (8, 102), (9, 102),
            (10, 102), (11, 102), (11, 103), (12, 103), (13, 103), (14, 103), (14, 104),
            (15, 104), (16, 104), (17, 104), (18, 104), (91, 104), (91, 105), (93, 105),
            (92, 105), (92, 106), (94, 106), (95, 106)]
    for k, (a, b) in enumerate(ring):
        put(131 + k, mid(p[a], p[b]), (q[a] + q[b]) / 2)
    return p, q


def main(argv):
    script, width, height = argv[0], int(argv[1]), int(argv[2])
    faces = []
    in_first_step = False
    with open(script) as f:
        for line in f:
            words = line.split("#")[0].split()
            if not words:
                continue
            if words[0] == "step":
                if in_first_step:
                    break
                in_first_step = True
                continue
            if words[0] != "face":
                continue
            keys = make_face.parse_face_line(line)
            t = [P(x, y) for x, y in make_face.tracker_points(keys, width, height)]
            s = [f32(v) for v in make_face.tracker_scores(keys)]
            p0, q0 = set0(t, s)
            p1, q1 = set1(p0, q0)
            faces.append({
                "id": int(keys["id"]),
                "set0": {"points": [list(v) for v in p0], "scores": q0},
                "set1": {"points": [list(v) for v in p1], "scores": q1},
            })
    json.dump({"width": width, "height": height, "faces": faces}, sys.stdout)
    print()


if __name__ == "__main__":
    main(sys.argv[1:])
