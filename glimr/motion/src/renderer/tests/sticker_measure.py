#!/usr/bin/python3
"""Measures stickers drawn into a raw BGRA picture.

    sticker_measure.py RAW WIDTH HEIGHT box B,G,R TOLERANCE
        "x0 y0 x1 y1 count": the bounding box (x1 and y1 one past the
        last column and row) and the number of the pixels whose channels
        all lie within TOLERANCE of the colour; "0 0 0 0 0" when none do
    sticker_measure.py RAW WIDTH HEIGHT shape B,G,R TOLERANCE
        "cx cy long short angle" of the largest connected region of that
        colour: the centre, long and short sides of its smallest enclosing
        rectangle, and the direction of the long side in degrees, clockwise
        on screen from the x axis, in (-90, 90]
    sticker_measure.py RAW WIDTH HEIGHT mean X0 Y0 X1 Y1
        "b g r": the mean of each channel over the box

Needs Debian's python3-opencv and python3-numpy.
"""
import math
import sys

import cv2
import numpy as np


def colour_mask(picture, colour, tolerance):
    bgr = np.array([int(v) for v in colour.split(",")], np.int32)
    distance = np.abs(picture[:, :, :3].astype(np.int32) - bgr).max(axis=2)
    return distance <= tolerance


def box(mask):
    ys, xs = np.nonzero(mask)
    if xs.size == 0:
        return "0 0 0 0 0"
    return "%d %d %d %d %d" % (xs.min(), ys.min(), xs.max() + 1, ys.max() + 1, xs.size)


def shape(mask):
    count, labels, stats, _ = cv2.connectedComponentsWithStats(mask.astype(np.uint8), 8)
    if count < 2:
        return "0 0 0 0 0"
    largest = 1 + int(np.argmax(stats[1:, cv2.CC_STAT_AREA]))
    ys, xs = np.nonzero(labels == largest)
    points = np.stack([xs, ys], axis=1).astype(np.float32)
    rect = cv2.minAreaRect(points)
    corners = cv2.boxPoints(rect)
    edges = [corners[1] - corners[0], corners[2] - corners[1]]
    lengths = [float(np.hypot(*e)) for e in edges]
    along = edges[0] if lengths[0] >= lengths[1] else edges[1]
    angle = math.degrees(math.atan2(float(along[1]), float(along[0])))
    while angle <= -90:
        angle += 180
    while angle > 90:
        angle -= 180
    # Pixel centres: a region of columns 0..n-1 spans n pixels.
    return "%.3f %.3f %.3f %.3f %.3f" % (rect[0][0], rect[0][1], max(lengths) + 1,
                                         min(lengths) + 1, angle)


def main():
    raw, width, height, what = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    picture = np.fromfile(raw, np.uint8).reshape(height, width, 4)
    if what == "box":
        print(box(colour_mask(picture, sys.argv[5], int(sys.argv[6]))))
    elif what == "shape":
        print(shape(colour_mask(picture, sys.argv[5], int(sys.argv[6]))))
    elif what == "mean":
        x0, y0, x1, y1 = (int(v) for v in sys.argv[5:9])
        region = picture[y0:y1, x0:x1, :3].reshape(-1, 3).astype(np.float64)
        print("%.3f %.3f %.3f" % tuple(region.mean(axis=0)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
