#!/usr/bin/python3
"""Writes the effect images of glimr/resources that we make ourselves.

Run with Debian's python3-opencv and python3-numpy (/usr/bin/python3); the
output is committed, so only a change of this script needs a run:

    /usr/bin/python3 glimr/resources/make_resources.py

Lookup images (FilterResource/filter/*.png, FilterResource/sh/baixi_lf.png)
share one layout: 512 x 512 pixels of 8 x 8 tiles of 64 x 64, blue choosing
the tile (row-major), red across and green down inside a tile; the entry
for (r, g, b) on the 64-step grid holds the graded colour. Every pixel is
opaque: the composite pass reads alpha 0 as "no lookup image".

The segmentation backgrounds (background/*_16x9.png, *_4x3.png) are plain
colours, one a picture, so tests can tell which one the filter chose.
"""
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
STEPS = 64
TILES = 8


def lookup_grid():
    """The grid colours, 0..1, as an array indexed [b][g][r][channel]."""
    levels = np.arange(STEPS, dtype=np.float64) / (STEPS - 1)
    b, g, r = np.meshgrid(levels, levels, levels, indexing="ij")
    return np.stack([r, g, b], axis=-1)


def lookup_image(grade):
    """A 512 x 512 RGB picture (uint8) of `grade` applied to the grid."""
    graded = np.clip(grade(lookup_grid()), 0.0, 1.0)
    image = np.zeros((TILES * STEPS, TILES * STEPS, 3), dtype=np.uint8)
    for blue in range(STEPS):
        row, column = divmod(blue, TILES)
        tile = np.rint(graded[blue] * 255.0).astype(np.uint8)  # [g][r]
        image[row * STEPS:(row + 1) * STEPS, column * STEPS:(column + 1) * STEPS] = tile
    return image


def identity(rgb):
    return rgb


def invert(rgb):
    return 1.0 - rgb


def warm(rgb):
    """The demo's grade: a soft S-curve for contrast, reds and greens lifted
    a little, blues held back, shadows kept."""
    contrast = rgb - 0.12 * np.sin(2.0 * np.pi * rgb) / (2.0 * np.pi)
    r = contrast[..., 0] * 0.94 + 0.06
    g = contrast[..., 1] * 0.98 + 0.015
    b = contrast[..., 2] * 0.90
    return np.stack([r, g, b], axis=-1)


def whiten(rgb):
    """A gentle brightening of skin: mid-tones lifted, black and white kept."""
    return rgb + 0.18 * rgb * (1.0 - rgb)


def face_color():
    """256 x 256: skin tones from light (top) to deep (bottom), a little
    warmer to the right."""
    y = np.linspace(0.0, 1.0, 256)[:, None]
    x = np.linspace(0.0, 1.0, 256)[None, :]
    r = 0.96 - 0.40 * y + 0.02 * x
    g = 0.82 - 0.42 * y - 0.03 * x
    b = 0.72 - 0.40 * y - 0.06 * x
    rgb = np.stack(np.broadcast_arrays(r, g, b), axis=-1)
    return np.rint(np.clip(rgb, 0.0, 1.0) * 255.0).astype(np.uint8)


def plain(width, height, rgb):
    """A picture of one colour: segmentation backgrounds that tests can tell
    apart by their colour alone."""
    return np.full((height, width, 3), rgb, dtype=np.uint8)


def write(relative, rgb):
    path = os.path.join(HERE, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    bgr = cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR)
    if not cv2.imwrite(path, bgr, [cv2.IMWRITE_PNG_COMPRESSION, 9]):
        sys.exit("cannot write " + path)
    print(relative)


def main():
    write("FilterResource/filter/identity.png", lookup_image(identity))
    write("FilterResource/filter/invert.png", lookup_image(invert))
    write("FilterResource/filter/warm.png", lookup_image(warm))
    write("FilterResource/sh/baixi_lf.png", lookup_image(whiten))
    write("FilterResource/faceoff/facecolor.png", face_color())
    # The filter plug-in's default background, for 16:9 frames and for all
    # others.
    write("background/jingzhibeiou_16x9.png", plain(320, 180, (24, 120, 168)))
    write("background/jingzhibeiou_4x3.png", plain(320, 240, (168, 64, 120)))


if __name__ == "__main__":
    main()
