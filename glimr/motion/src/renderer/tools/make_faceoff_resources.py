#!/usr/bin/python3
"""The face-off renderer's resource images and their point files.

Draws, around the face-tracker stand-in's canonical face, the two grey
masks (white over the skin's outline, where a face-off picture replaces
the face; black over the features the face keeps, its mouth or its eyes,
and everywhere beyond the outline; edges anti-aliased) and the nose image
(opaque over the nose, transparent elsewhere), and writes each picture's
first 90 points of point set 0 as "facePoints":

    make_faceoff_resources.py --out glimr/resources/FilterResource/faceoff

The renderer reads every picture through the face-off layout of the
picture's own points, the layout that places its mesh on a face, so a
picture lands on a face as it is drawn around its points. The kept regions
are given by kept_regions(), which the renderer's pixel test measures by.

Needs Debian's python3-opencv and python3-numpy.
"""

import argparse
import json
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "platform", "facetracker",
                                "tools"))
import make_face  # noqa: E402

WIDTH, HEIGHT = 800, 1067
FACE_SIZE = 0.55  # of the width
MOUTH = range(65, 83)
EYE_A = range(35, 43)
EYE_B = range(45, 53)
NOSE = list(range(55, 65)) + [83]
# Features are kept a little beyond their points, as a face-off picture's
# edges are soft.
GROW = 1.25


def mid(a, b):
    return ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)


def lerp(a, b, t):
    return (a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]))


def set0_from_tracker(t):
    """Points 0..89 of point set 0 from the tracker's 90, as the detector
    builds them."""
    p = [None] * 90
    p[0] = mid(t[0], t[1])
    for i in range(1, 18):
        p[i] = t[i + 1]
    p[18] = mid(t[19], t[20])
    for i in range(19, 35):
        p[i] = t[i + 2]
    p[35] = (t[37][0], t[37][1] + (t[41][0] - t[37][0]) / 40)
    for i in range(36, 40):
        p[i] = t[i + 2]
    p[40] = lerp(t[40], t[42], 0.98)
    p[41] = lerp(t[39], t[43], 0.95)
    p[42] = lerp(t[38], t[44], 0.9)
    p[43] = tuple(np.mean([t[i] for i in range(37, 45)], axis=0))
    p[44] = mid(t[39], t[43])
    p[45] = (t[45][0], t[45][1] + (t[45][0] - t[49][0]) / 40)
    for i in range(46, 50):
        p[i] = t[i]
    p[50] = lerp(t[48], t[50], 0.98)
    p[51] = lerp(t[47], t[51], 0.95)
    p[52] = lerp(t[46], t[52], 0.9)
    p[53] = tuple(np.mean([t[i] for i in range(45, 53)], axis=0))
    p[54] = mid(t[47], t[51])
    p[55] = mid(t[41], t[54])
    p[56] = tuple(0.45 * np.array(t[56]) + 0.1 * np.array(t[53]) + 0.45 * np.array(t[57]))
    for i in range(57, 62):
        p[i] = t[i + 1]
    p[62] = tuple(0.45 * np.array(t[64]) + 0.1 * np.array(t[53]) + 0.45 * np.array(t[63]))
    p[63] = mid(t[49], t[54])
    p[64] = t[53]
    p[65] = t[66]
    p[66] = t[72]
    for i in range(67, 72):
        p[i] = t[i]
    p[72] = mid(t[81], t[82])
    p[73] = t[80]
    p[74] = mid(t[78], t[79])
    for k in range(5):
        p[75 + k] = t[77 - k]
    p[80] = mid(t[83], t[84])
    p[81] = t[85]
    p[82] = mid(t[86], t[87])
    p[83] = mid(p[55], p[63])
    p[84] = mid(p[23], p[31])
    p[85] = mid(p[59], p[77])
    p[86] = lerp(p[6], p[35], 2.0)
    p[87] = lerp(p[9], p[64], 2.4)
    p[88] = lerp(p[12], p[45], 2.0)
    p[89] = lerp(p[59], p[83], 2.0)
    return [(float(x), float(y)) for x, y in p]


def tracker_points():
    unit = make_face.canonical_points()
    return make_face.place(unit, WIDTH / 2, HEIGHT / 2, FACE_SIZE, 0.0, WIDTH)


def hull(points, indices):
    """The convex hull of the points, grown about their centre, as float32
    corners."""
    region = np.array([points[i] for i in indices], np.float32)
    centre = region.mean(axis=0)
    grown = np.round((centre + GROW * (region - centre)) * 16).astype(np.int32)
    return cv2.convexHull(grown).reshape(-1, 2).astype(np.float32) / 16


# What each mask leaves to the face.
KEPT = {"nomouthgray": [MOUTH], "noeyegray": [EYE_A, EYE_B]}


def kept_regions(points, name):
    """The outlines (float32 corners) that the mask `name` keeps, for a
    face whose point set 0 is `points`; "faceoffnose" is the nose image's."""
    regions = [NOSE] if name == "faceoffnose" else KEPT[name]
    return [hull(points, region) for region in regions]


def fixed(outline):
    """Corners for OpenCV's drawing, 4 fraction bits. The renderer reads a
    point (x, y) at texture coordinate (x / width, y / height), where pixel
    i spans i..i+1; OpenCV centres pixel i on i, half a pixel further."""
    return np.round((np.asarray(outline, np.float32) + 0.5) * 16).astype(np.int32)


def fill_convex(image, outlines, value):
    for outline in outlines:
        cv2.fillConvexPoly(image, fixed(outline), value, lineType=cv2.LINE_AA, shift=4)


def mask(tracker, points, name):
    """White over the skin as make_face.py draws it, black beyond it and
    over what the mask keeps."""
    image = np.zeros((HEIGHT, WIDTH), np.uint8)
    cv2.fillPoly(image, [fixed(make_face.skin_outline(tracker))], 255, lineType=cv2.LINE_AA,
                 shift=4)
    fill_convex(image, kept_regions(points, name), 0)
    return image


def write(out, name, image, points):
    cv2.imwrite(os.path.join(out, name + ".png"), image)
    flat = [round(v, 3) for p in points for v in p]
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump({"facePoints": flat}, f)
        f.write("\n")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True)
    a = ap.parse_args(argv)
    os.makedirs(a.out, exist_ok=True)
    tracker = tracker_points()
    points = set0_from_tracker(tracker)
    for name in KEPT:
        write(a.out, name, mask(tracker, points, name), points)

    nose = np.zeros((HEIGHT, WIDTH, 4), np.uint8)
    fill_convex(nose, kept_regions(points, "faceoffnose"), (128, 128, 128, 255))
    write(a.out, "faceoffnose", nose, points)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
