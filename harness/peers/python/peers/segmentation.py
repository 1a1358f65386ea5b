"""Measures of a segmented frame against the frame it was made from, with
Debian's python3-opencv and python3-numpy (run under /usr/bin/python3).

    python3 -m peers.segmentation RETURNED GIVEN --size WIDTHxHEIGHT \
        (--picture-mask | --box X0,Y0,X1,Y1) [--margin N] \
        [--analysis-short N] [--background-luma V] [--threshold T]

RETURNED and GIVEN are raw B, G, R, A bytes of one size. The person is
either what the inference stand-in's picture masks take (--picture-mask:
the frame scaled to a short side of --analysis-short pixels, 360 by
default, pixels whose BT.601 limited-range luma differs from
--background-luma, 16, by more than --threshold, 24; scaled back to the
frame) or a box (X1 and Y1 exclusive). Pixels within --margin (12) of the
person's edge are left out of the inside and outside figures.

Prints one line of key=value figures:
  iou                   returned alpha >= 128 against the person
  inside_alpha_min      outside_alpha_max
  inside_colour_error   the largest B, G or R difference inside
  outside_bgr           the median colour outside
  outside_colour_spread the largest difference from that median outside
  inside_lap_given, inside_lap_returned, outside_lap_given,
  outside_lap_returned  the variance of the grey picture's Laplacian
"""
import argparse
import sys

import cv2
import numpy as np

from peers.pictures import box_argument, grey, read_bgra, size_argument


def picture_mask(given, analysis_short, background_luma, threshold):
    """The stand-in's mask of the frame, scaled back to the frame."""
    height, width = given.shape[:2]
    scale = min(1.0, analysis_short / float(min(width, height)))
    small = cv2.resize(given, (int(width * scale), int(height * scale)),
                       interpolation=cv2.INTER_AREA).astype(np.float64)
    b, g, r = small[..., 0], small[..., 1], small[..., 2]
    luma = 16.0 + 0.2568 * r + 0.5041 * g + 0.0979 * b
    mask = (np.abs(luma - background_luma) > threshold).astype(np.uint8)
    return cv2.resize(mask, (width, height), interpolation=cv2.INTER_NEAREST).astype(bool)


def box_mask(shape, box):
    x0, y0, x1, y1 = box
    mask = np.zeros(shape[:2], dtype=bool)
    mask[y0:y1, x0:x1] = True
    return mask


def shrink(mask, margin):
    if margin <= 0:
        return mask
    kernel = np.ones((2 * margin + 1, 2 * margin + 1), dtype=np.uint8)
    return cv2.erode(mask.astype(np.uint8), kernel, borderType=cv2.BORDER_REPLICATE).astype(bool)


def laplacian_variance(image, region):
    laplacian = cv2.Laplacian(grey(image), cv2.CV_64F, ksize=1)
    return float(np.var(laplacian[region]))


def measure(returned, given, person, margin):
    inside = shrink(person, margin)
    outside = shrink(~person, margin)
    if not inside.any() or not outside.any():
        raise ValueError("no pixel left inside or outside the person")
    kept = returned[..., 3] >= 128
    union = np.logical_or(kept, person).sum()
    iou = float(np.logical_and(kept, person).sum()) / float(union) if union else 0.0
    colour_error = np.abs(returned[..., :3].astype(int) - given[..., :3].astype(int))
    outside_bgr = np.median(returned[..., :3][outside], axis=0)
    spread = np.abs(returned[..., :3][outside].astype(float) - outside_bgr).max()
    figures = [
        ("iou", "%.4f" % iou),
        ("inside_alpha_min", "%d" % returned[..., 3][inside].min()),
        ("outside_alpha_max", "%d" % returned[..., 3][outside].max()),
        ("inside_colour_error", "%d" % colour_error[inside].max()),
        ("outside_bgr", ",".join("%d" % round(v) for v in outside_bgr)),
        ("outside_colour_spread", "%d" % round(spread)),
        ("inside_lap_given", "%.4f" % laplacian_variance(given, inside)),
        ("inside_lap_returned", "%.4f" % laplacian_variance(returned, inside)),
        ("outside_lap_given", "%.4f" % laplacian_variance(given, outside)),
        ("outside_lap_returned", "%.4f" % laplacian_variance(returned, outside)),
    ]
    return " ".join("%s=%s" % figure for figure in figures)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("returned")
    parser.add_argument("given")
    parser.add_argument("--size", type=size_argument, required=True)
    person = parser.add_mutually_exclusive_group(required=True)
    person.add_argument("--picture-mask", action="store_true")
    person.add_argument("--box", type=box_argument)
    parser.add_argument("--margin", type=int, default=12)
    parser.add_argument("--analysis-short", type=int, default=360)
    parser.add_argument("--background-luma", type=float, default=16.0)
    parser.add_argument("--threshold", type=float, default=24.0)
    args = parser.parse_args(argv)
    width, height = args.size
    returned = read_bgra(args.returned, width, height)
    given = read_bgra(args.given, width, height)
    if args.picture_mask:
        mask = picture_mask(given, args.analysis_short, args.background_luma, args.threshold)
    else:
        mask = box_mask(given.shape, args.box)
    print(measure(returned, given, mask, args.margin))
    return 0


if __name__ == "__main__":
    sys.exit(main())
