"""Measures of pictures for the effect tests, with Debian's python3-opencv
and python3-numpy (run under /usr/bin/python3): how much grain a flat area
holds and how sharp a vertical edge is, on the grey (luma) picture.

    python3 -m peers.pictures PICTURE... [--size WIDTHxHEIGHT] \
        [--flat X0,Y0,X1,Y1] [--edge X0,Y0,X1,Y1] [--mean X0,Y0,X1,Y1]

PICTURE is a PNG file, or raw B, G, R, A bytes with --size. Prints one line
"flat_deviation=F edge_response=E mean_luma=M" for the boxes given, in that
order (X1 and Y1 are exclusive), for each picture in turn: one run measures
them all, as loading OpenCV is what costs. Not imported by the package itself: only tests that have
OpenCV import it.
"""
import argparse
import sys

import cv2
import numpy as np


def read_bgra(path, width=None, height=None):
    """The picture as a height x width x 4 array of B, G, R, A bytes."""
    if width is None:
        image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        if image is None:
            raise ValueError("cannot read " + path)
        if image.ndim == 2:
            return cv2.cvtColor(image, cv2.COLOR_GRAY2BGRA)
        if image.shape[2] == 3:
            return cv2.cvtColor(image, cv2.COLOR_BGR2BGRA)
        return image
    data = np.fromfile(path, dtype=np.uint8)
    if data.size != width * height * 4:
        raise ValueError("%s holds %d bytes, not %dx%dx4" % (path, data.size, width, height))
    return data.reshape(height, width, 4)


def grey(image):
    return cv2.cvtColor(image, cv2.COLOR_BGRA2GRAY).astype(np.float64)


def _inside(image, box):
    x0, y0, x1, y1 = box
    h, w = image.shape[:2]
    if not (0 <= x0 < x1 <= w and 0 <= y0 < y1 <= h):
        raise ValueError("box %r outside a %dx%d picture" % (box, w, h))
    return x0, y0, x1, y1


def flat_deviation(image, box):
    """The standard deviation of the grey levels in the box."""
    x0, y0, x1, y1 = _inside(image, box)
    return float(np.std(grey(image)[y0:y1, x0:x1]))


def edge_response(image, box):
    """The mean magnitude of the horizontal Sobel derivative (3 x 3) of the
    grey picture over the box: a vertical edge's sharpness."""
    x0, y0, x1, y1 = _inside(image, box)
    sobel = cv2.Sobel(grey(image), cv2.CV_64F, 1, 0, ksize=3)
    return float(np.mean(np.abs(sobel[y0:y1, x0:x1])))


def mean_luma(image, box):
    """The mean grey level in the box."""
    x0, y0, x1, y1 = _inside(image, box)
    return float(np.mean(grey(image)[y0:y1, x0:x1]))


def box_argument(text):
    """X0,Y0,X1,Y1 on a command line, as a box."""
    values = [int(v) for v in text.split(",")]
    if len(values) != 4:
        raise argparse.ArgumentTypeError("a box is X0,Y0,X1,Y1")
    return tuple(values)


def size_argument(text):
    """WxH on a command line, as (width, height)."""
    width, _, height = text.partition("x")
    return int(width), int(height)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pictures", nargs="+")
    parser.add_argument("--size", type=size_argument)
    parser.add_argument("--flat", type=box_argument)
    parser.add_argument("--edge", type=box_argument)
    parser.add_argument("--mean", type=box_argument)
    args = parser.parse_args(argv)
    width, height = args.size if args.size else (None, None)
    images = [read_bgra(path, width, height) for path in args.pictures]
    for image in images:
        figures = []
        if args.flat:
            figures.append("flat_deviation=%.4f" % flat_deviation(image, args.flat))
        if args.edge:
            figures.append("edge_response=%.4f" % edge_response(image, args.edge))
        if args.mean:
            figures.append("mean_luma=%.4f" % mean_luma(image, args.mean))
        print(" ".join(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
