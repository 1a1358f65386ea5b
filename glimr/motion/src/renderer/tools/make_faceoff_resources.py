#!/usr/bin/python3
"""The face-off renderer's resource images and their point files.

Draws, around the face-tracker stand-in's canonical face, the two grey
masks (white where a face-off picture replaces the face, black where the
face keeps its own mouth or eyes and everywhere beyond the skin's outline,
with a soft edge inside that outline) and the nose image (opaque over the
nose, transparent elsewhere), and writes each picture's first 90 points of
point set 0 as "facePoints":

    make_faceoff_resources.py --out glimr/resources/FilterResource/faceoff \
        --layouts BUILD/bin/glimr_faceoff_layouts

The renderer places its mesh on a face by the face-off layout of the
face's points but reads the mask through the face-mesh layout of the
mask's points. The two agree over the face, so each mask is drawn around
its own points as the face is; where the face-mesh layout folds some cheek
triangles over the margin, the mask is cleared wherever any triangle would
carry it beyond the skin. glimr_faceoff_layouts (built with the SDK) gives
both layouts. The nose image is read through the face-off layout and drawn
as it is.

Needs Debian's python3-opencv and python3-numpy.
"""

import argparse
import json
import os
import subprocess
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
# The soft edge inside the skin's outline, of the face's width: the face-off
# mesh reaches far beyond the face (its margin box), and nothing there may
# change.
FEATHER = 0.04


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


def face_region(tracker):
    """White over the skin as make_face.py draws it, fading to black at its
    outline and black beyond."""
    region = np.zeros((HEIGHT, WIDTH), np.uint8)
    outline = np.round(make_face.skin_outline(tracker) * 16).astype(np.int32)
    cv2.fillPoly(region, [outline], 255, lineType=cv2.LINE_AA, shift=4)
    edge = int(round(FEATHER * FACE_SIZE * WIDTH))
    # Shrunk by the edge's width, then blurred over a third of it: three
    # deviations out, at the outline, the mask is black.
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * edge + 1, 2 * edge + 1))
    region = cv2.erode(region, kernel)
    return cv2.GaussianBlur(region, (0, 0), edge / 3.0)


def hull(points, indices):
    region = np.array([points[i] for i in indices], np.float32)
    centre = region.mean(axis=0)
    grown = centre + GROW * (region - centre)
    return cv2.convexHull(np.round(grown * 16).astype(np.int32))


def layouts(tool, points):
    """Per mesh vertex, three a triangle: (face-off x, y, face-mesh x, y)."""
    text = "".join("%.4f %.4f\n" % p for p in points)
    result = subprocess.run([tool], input=text, capture_output=True, text=True, check=True)
    return [tuple(float(v) for v in line.split()) for line in result.stdout.splitlines()]


def triangle_area(corners):
    (ax, ay), (bx, by), (cx, cy) = corners
    return abs((bx - ax) * (cy - ay) - (by - ay) * (cx - ax)) / 2


def beyond_reach(vertices):
    """The mask pixels that some triangle of the mesh draws beyond the
    skin: 255 there, else 0.

    The face-mesh layout, through which the mask is read, matches the
    face-off layout, by which the mesh is placed, over the face, but not
    beyond it: it lays the cheek triangles around the face-off points
    131..134 as slivers reaching over the margin of side A, where the
    margin triangles read too. A mask pixel is drawn by every triangle
    that covers it, so it may be white only where all of them land on the
    skin; the cheeks lose those slivers (they keep the face's own skin
    there, evenly on both sides) rather than the margin gaining a patch of
    picture."""
    skin = np.zeros((HEIGHT, WIDTH), np.uint8)
    outline = np.round(make_face.skin_outline(tracker_points()) * 16).astype(np.int32)
    cv2.fillPoly(skin, [outline], 255, shift=4)
    outside = 255 - skin
    reach = np.zeros((HEIGHT, WIDTH), np.uint8)
    for k in range(0, len(vertices), 3):
        placed = np.float32([v[0:2] for v in vertices[k:k + 3]])
        read = np.float32([v[2:4] for v in vertices[k:k + 3]])
        if triangle_area(placed) < 0.5 or triangle_area(read) < 0.5:
            continue
        # The picture's skin as this triangle reads it: carried from where
        # the triangle is placed to where it reads the mask.
        warped = cv2.warpAffine(outside, cv2.getAffineTransform(placed, read), (WIDTH, HEIGHT),
                                flags=cv2.INTER_NEAREST, borderValue=255)
        cover = np.zeros((HEIGHT, WIDTH), np.uint8)
        corners = np.round(read * 16).astype(np.int32)
        cv2.fillConvexPoly(cover, corners, 1, shift=4)
        # Neighbours share edges: a pixel's overlap leaves no seam.
        cv2.polylines(cover, [corners], True, 1, 2, shift=4)
        reach[(cover == 1) & (warped > 0)] = 255
    return reach


def write(out, name, image, points):
    cv2.imwrite(os.path.join(out, name + ".png"), image)
    flat = [round(v, 3) for p in points for v in p]
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump({"facePoints": flat}, f)
        f.write("\n")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--layouts", required=True, help="the glimr_faceoff_layouts program")
    a = ap.parse_args(argv)
    os.makedirs(a.out, exist_ok=True)
    tracker = tracker_points()
    points = set0_from_tracker(tracker)
    vertices = layouts(a.layouts, points)

    # The two layouts agree over the face: the mask is drawn around the
    # file's own points as the face is, then cleared wherever a triangle
    # would carry it beyond the skin.
    reach = beyond_reach(vertices)
    face = face_region(tracker).astype(np.float32) * (1 - reach.astype(np.float32) / 255)
    for name, regions in (("nomouthgray", [MOUTH]), ("noeyegray", [EYE_A, EYE_B])):
        kept = np.zeros((HEIGHT, WIDTH), np.uint8)
        for region in regions:
            cv2.fillConvexPoly(kept, hull(points, region), 255, lineType=cv2.LINE_AA, shift=4)
        mask = np.round(face * (1 - kept.astype(np.float32) / 255)).astype(np.uint8)
        write(a.out, name, mask, points)

    nose = np.zeros((HEIGHT, WIDTH, 4), np.uint8)
    cv2.fillConvexPoly(nose, hull(points, NOSE), (128, 128, 128, 255), lineType=cv2.LINE_AA,
                       shift=4)
    write(a.out, "faceoffnose", nose, points)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
