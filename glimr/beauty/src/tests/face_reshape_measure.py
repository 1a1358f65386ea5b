#!/usr/bin/python3
"""Measures a face that make_face.py drew, in a raw BGRA picture.

    face_reshape_measure.py RAW WIDTH HEIGHT eye X Y
        the area in pixels of the eye around (X, Y): the connected
        non-skin region (white, outline and pupil) that holds the point
    face_reshape_measure.py RAW WIDTH HEIGHT width Y
        the width in pixels of the skin on row Y: from the leftmost to
        the rightmost skin-coloured pixel of the row

Needs Debian's python3-opencv and python3-numpy.
"""
import sys

import cv2
import numpy as np

SKIN_BGR = np.array([150, 180, 225], np.int32)


def skin_mask(picture):
    distance = np.abs(picture[:, :, :3].astype(np.int32) - SKIN_BGR).sum(axis=2)
    return distance < 60


def eye_area(picture, x, y):
    # What is not skin, near the eye: the eye is enclosed by skin on every
    # side, so its component stops at the skin around it.
    not_skin = (~skin_mask(picture)).astype(np.uint8)
    count, labels = cv2.connectedComponents(not_skin, connectivity=4)
    label = labels[int(round(y)), int(round(x))]
    if label == 0:
        return 0
    return int((labels == label).sum())


def skin_width(picture, y):
    row = np.nonzero(skin_mask(picture)[int(round(y))])[0]
    if row.size == 0:
        return 0
    return int(row[-1] - row[0] + 1)


def main():
    raw, width, height, what = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    picture = np.fromfile(raw, np.uint8).reshape(height, width, 4)
    if what == "eye":
        print(eye_area(picture, float(sys.argv[5]), float(sys.argv[6])))
    elif what == "width":
        print(skin_width(picture, float(sys.argv[5])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
