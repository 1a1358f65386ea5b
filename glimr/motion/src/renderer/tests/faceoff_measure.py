#!/usr/bin/python3
"""Measures face-off pictures: raw B, G, R, A pictures, rows top first.

    faceoff_measure.py RAW WIDTH HEIGHT hue X0,Y0,X1,Y1
        "hue H saturation S": the circular mean hue in degrees (0 red,
        120 green, 240 blue) and the mean saturation (0..1) over the box
    faceoff_measure.py RAW WIDTH HEIGHT change REFERENCE X0,Y0,X1,Y1
        "change D": the mean over the box of the largest channel
        difference to the reference picture
    faceoff_measure.py RAW WIDTH HEIGHT mesh REFERENCE TRIANGLES MARGIN
        "outside N inside M": the pixels that differ from the reference
        outside the mesh grown by MARGIN pixels, and inside it. TRIANGLES
        holds "x y" pixel positions, one a line, three a triangle.
    faceoff_measure.py RAW WIDTH HEIGHT face REFERENCE POINTS TOOLS MARGIN AXIS
        "left L right R beyond B": the pixels that differ from the
        reference left of the column AXIS (x < AXIS) and right of it, and
        those beyond the skin of the face grown by MARGIN pixels. POINTS
        holds the face's 90 tracker points, "x y" a line; the skin is
        make_face.py's outline of them (TOOLS is its folder).
    faceoff_measure.py RAW WIDTH HEIGHT cover REFERENCE POINTS TRACKER KEPT MARGIN B,G,R
        "left N covered M beyond K": the region a face-off picture must
        cover is the face's skin (make_face.py's outline of the 90 TRACKER
        points) shrunk by MARGIN pixels, less the regions the resources
        named in KEPT keep ("nomouthgray+faceoffnose": the mask and the
        nose image; make_faceoff_resources.py's outlines for the face's
        point set 0 in POINTS, 90 "x y" lines) grown by MARGIN. M pixels
        lie in it and N of them do not show the picture's colour B,G,R
        (each channel within 8); K pixels differ from the reference beyond
        the skin grown by MARGIN.
    faceoff_measure.py RAW WIDTH HEIGHT regions MASK
        "white W holes H smallest S" of the grey mask image MASK (a PNG):
        W regions of white (above 127, 8-connected), H black regions
        enclosed by the picture's edges, S pixels in the smallest of them.

A measure that starts with "of RAW2" measures the picture RAW2 (of the
same size) instead of RAW. Boxes are X0,Y0,X1,Y1 with X1 and Y1 exclusive. Several measures of one
picture go in one run, joined by "and" ("hue BOX and change REFERENCE
BOX"), each answered on a line of its own in their order: loading OpenCV
costs a busy machine seconds, the measures themselves nothing. Needs
Debian's python3-opencv and python3-numpy.
"""
import math
import os
import sys

import cv2
import numpy as np


def read(path, width, height):
    data = np.fromfile(path, np.uint8)
    if data.size != width * height * 4:
        sys.exit("%s holds %d bytes, not %dx%dx4" % (path, data.size, width, height))
    return data.reshape(height, width, 4)


def box_of(text, width, height):
    x0, y0, x1, y1 = (int(v) for v in text.split(","))
    if not (0 <= x0 < x1 <= width and 0 <= y0 < y1 <= height):
        sys.exit("box %s outside a %dx%d picture" % (text, width, height))
    return x0, y0, x1, y1


def hue(picture, box):
    x0, y0, x1, y1 = box
    region = picture[y0:y1, x0:x1, :3].astype(np.float32) / 255.0
    hsv = cv2.cvtColor(region, cv2.COLOR_BGR2HSV)  # float input: H in degrees
    angles = np.radians(hsv[:, :, 0].astype(np.float64))
    mean = math.degrees(math.atan2(np.sin(angles).mean(), np.cos(angles).mean())) % 360.0
    return "hue %.2f saturation %.4f" % (mean, float(hsv[:, :, 1].mean()))


def difference(picture, reference):
    return np.abs(picture[:, :, :3].astype(np.int32) - reference[:, :, :3].astype(np.int32)).max(
        axis=2)


def change(picture, reference, box):
    x0, y0, x1, y1 = box
    return "change %.3f" % float(difference(picture, reference)[y0:y1, x0:x1].mean())


def mesh(picture, reference, triangles_path, margin):
    with open(triangles_path) as f:
        points = [tuple(float(v) for v in line.split()) for line in f if line.strip()]
    if len(points) == 0 or len(points) % 3 != 0:
        sys.exit("%s: %d points, not whole triangles" % (triangles_path, len(points)))
    height, width = picture.shape[:2]
    inside = np.zeros((height, width), np.uint8)
    for i in range(0, len(points), 3):
        corners = np.array([[round(x), round(y)] for x, y in points[i:i + 3]], np.int32)
        cv2.fillConvexPoly(inside, corners, 1)
    if margin > 0:
        inside = cv2.dilate(inside, np.ones((2 * margin + 1, 2 * margin + 1), np.uint8))
    changed = difference(picture, reference) > 0
    return "outside %d inside %d" % (int(np.count_nonzero(changed & (inside == 0))),
                                     int(np.count_nonzero(changed & (inside != 0))))


def face(picture, reference, points_path, tools, margin, axis):
    sys.path.insert(0, tools)
    import make_face
    with open(points_path) as f:
        points = [tuple(float(v) for v in line.split()) for line in f if line.strip()]
    if len(points) != 90:
        sys.exit("%s: %d points, not 90" % (points_path, len(points)))
    height, width = picture.shape[:2]
    skin = np.zeros((height, width), np.uint8)
    outline = np.round(make_face.skin_outline(points) * 16).astype(np.int32)
    cv2.fillPoly(skin, [outline], 1, shift=4)
    if margin > 0:
        ring = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * margin + 1, 2 * margin + 1))
        skin = cv2.dilate(skin, ring)
    changed = difference(picture, reference) > 0
    return "left %d right %d beyond %d" % (int(np.count_nonzero(changed[:, :axis])),
                                           int(np.count_nonzero(changed[:, axis:])),
                                           int(np.count_nonzero(changed & (skin == 0))))


def read_points(path):
    with open(path) as f:
        points = [tuple(float(v) for v in line.split()) for line in f if line.strip()]
    if len(points) != 90:
        sys.exit("%s: %d points, not 90" % (path, len(points)))
    return points


def cover(picture, reference, points_path, tracker_path, kept, margin, colour):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
    import make_faceoff_resources as resources
    points, tracker = read_points(points_path), read_points(tracker_path)
    height, width = picture.shape[:2]
    skin = np.zeros((height, width), np.uint8)
    outline = np.round(resources.make_face.skin_outline(tracker) * 16).astype(np.int32)
    cv2.fillPoly(skin, [outline], 1, shift=4)
    kept_area = np.zeros((height, width), np.uint8)
    for name in kept.split("+"):
        for region in resources.kept_regions(points, name):
            cv2.fillPoly(kept_area, [np.round(region * 16).astype(np.int32)], 1, shift=4)
    ring = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * margin + 1, 2 * margin + 1))
    region = cv2.erode(skin, ring) & (1 - cv2.dilate(kept_area, ring))
    expected = np.array([int(v) for v in colour.split(",")], np.int32)
    off = np.abs(picture[:, :, :3].astype(np.int32) - expected).max(axis=2) > 8
    beyond = (difference(picture, reference) > 0) & (cv2.dilate(skin, ring) == 0)
    return "left %d covered %d beyond %d" % (int(np.count_nonzero(off & (region == 1))),
                                             int(np.count_nonzero(region)),
                                             int(np.count_nonzero(beyond)))


def regions(path):
    mask = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if mask is None:
        sys.exit("cannot read " + path)
    height, width = mask.shape
    white = (mask > 127).astype(np.uint8)
    count, _, stats, _ = cv2.connectedComponentsWithStats(white, connectivity=8)
    black_count, _, black, _ = cv2.connectedComponentsWithStats(1 - white, connectivity=8)
    areas = [int(stats[i, cv2.CC_STAT_AREA]) for i in range(1, count)]
    holes = 0
    for i in range(1, black_count):
        x, y, w, h = (int(black[i, k]) for k in (cv2.CC_STAT_LEFT, cv2.CC_STAT_TOP,
                                                  cv2.CC_STAT_WIDTH, cv2.CC_STAT_HEIGHT))
        if x > 0 and y > 0 and x + w < width and y + h < height:
            holes += 1
            areas.append(int(black[i, cv2.CC_STAT_AREA]))
    return "white %d holes %d smallest %d" % (count - 1, holes, min(areas, default=0))


def measure(picture, width, height, args):
    if args[0] == "of" and len(args) > 2:
        return measure(read(args[1], width, height), width, height, args[2:])
    what = args[0]
    if what == "hue" and len(args) == 2:
        return hue(picture, box_of(args[1], width, height))
    if what == "change" and len(args) == 3:
        return change(picture, read(args[1], width, height), box_of(args[2], width, height))
    if what == "mesh" and len(args) == 4:
        return mesh(picture, read(args[1], width, height), args[2], int(args[3]))
    if what == "face" and len(args) == 6:
        return face(picture, read(args[1], width, height), args[2], args[3], int(args[4]),
                    int(args[5]))
    if what == "regions" and len(args) == 2:
        return regions(args[1])
    if what == "cover" and len(args) == 7:
        return cover(picture, read(args[1], width, height), args[2], args[3], args[4],
                     int(args[5]), args[6])
    sys.exit(__doc__)


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    raw, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    picture = read(raw, width, height)
    measures = [[]]
    for word in sys.argv[4:]:
        if word == "and":
            measures.append([])
        else:
            measures[-1].append(word)
    if not all(measures):
        sys.exit(__doc__)
    for args in measures:
        print(measure(picture, width, height, args))


if __name__ == "__main__":
    main()
