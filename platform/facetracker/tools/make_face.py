#!/usr/bin/python3
"""Face pictures for the face-tracker stand-in, and its face lines.

Draws a face from the stand-in's canonical face with the stand-in's own
placement (skin, brows, eyes with pupils, nose, lips; mouth open or eyes
closed on request) on a plain background, optionally with the picture-mode
marker and noise, writes the PNG and prints the matching face line.

    make_face.py --width 640 --height 480 --size 0.3 --out face.png
    make_face.py ... --marker --dx 0 --dy 0.1     # a picture-mode face

As a module it gives the stand-in's placement (canonical_points, place,
parse_face_line, tracker_points, tracker_scores) to other test tools.
Drawing needs Debian's python3-opencv and python3-numpy; the placement
needs neither.
"""

import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CANONICAL = os.path.join(HERE, "..", "canonical_face.txt")

REGIONS = {  # score keys: first, last, extra pupil point
    "score_contour": (0, 20, None),
    "score_brows": (21, 36, None),
    "score_eyeA": (37, 44, 88),
    "score_eyeB": (45, 52, 89),
    "score_nose": (53, 65, None),
    "score_mouth": (66, 87, None),
}


def canonical_points(path=CANONICAL):
    with open(path) as f:
        points = [tuple(float(v) for v in line.split()) for line in f if line.strip()]
    if len(points) != 90:
        raise ValueError("%s: 90 points expected" % path)
    return points


def deform(points, mouth=0.0, blinkA=0.0, blinkB=0.0, brow=0.0):
    """The deformations of a face line, in the unit frame."""
    c = points
    p = list(points)
    width = math.hypot(c[72][0] - c[66][0], c[72][1] - c[66][1])
    for i in (73, 74, 75, 76, 77, 83, 84, 85, 86, 87):
        p[i] = (c[i][0], c[i][1] + mouth * width)
    for k, (a, b) in enumerate(((38, 44), (39, 43), (40, 42), (46, 52), (47, 51), (48, 50))):
        amount = blinkA if k < 3 else blinkB
        p[a] = (c[a][0] + amount * (c[b][0] - c[a][0]), c[a][1] + amount * (c[b][1] - c[a][1]))
    for i in range(21, 37):
        p[i] = (p[i][0], p[i][1] - 0.1 * brow)
    return p


def place(points, cx_px, cy_px, size, roll_deg, width):
    """Unit-frame points to pixels: centre (cx_px, cy_px), scale size x width,
    turned clockwise on screen by roll_deg."""
    r = math.radians(roll_deg)
    s = size * width
    return [(cx_px + s * (x * math.cos(r) - y * math.sin(r)),
             cy_px + s * (x * math.sin(r) + y * math.cos(r))) for x, y in points]


def parse_face_line(text):
    """'face id=1 cx=...' (the word 'face' optional) to a dict of strings."""
    words = text.split("#")[0].split()
    if words and words[0] == "face":
        words = words[1:]
    return dict(w.split("=", 1) for w in words)


def tracker_points(keys, width, height, marker=None):
    """The 90 pixel points the stand-in reports for a face line; `marker` is
    the marker centroid in picture mode."""
    if "points" in keys:
        values = [float(v) for v in keys["points"].split(",")]
        ox, oy = marker if marker else (0.0, 0.0)
        return [(ox + values[2 * i] * width, oy + values[2 * i + 1] * height) for i in range(90)]
    unit = deform(canonical_points(), float(keys.get("mouth", 0)), float(keys.get("blinkA", 0)),
                  float(keys.get("blinkB", 0)), float(keys.get("brow", 0)))
    if marker:
        cx = marker[0] + float(keys.get("dx", 0)) * width
        cy = marker[1] + float(keys.get("dy", 0)) * height
    else:
        cx = float(keys.get("cx", 0.5)) * width
        cy = float(keys.get("cy", 0.5)) * height
    return place(unit, cx, cy, float(keys["size"]), float(keys.get("roll", 0)), width)


def tracker_scores(keys):
    scores = [float(keys.get("score", 1.0))] * 90
    for key, (first, last, extra) in REGIONS.items():
        if key in keys:
            for i in range(first, last + 1):
                scores[i] = float(keys[key])
            if extra is not None:
                scores[extra] = float(keys[key])
    if "scores" in keys:
        scores = [float(v) for v in keys["scores"].split(",")]
    return scores


def skin_outline(points):
    """The skin's outline (float32 array of x, y): the contour t0..t20,
    closed over the forehead by a half ellipse from its side-B end back to
    its side-A end."""
    import numpy as np

    contour = np.array([[points[i][0], points[i][1]] for i in range(21)], np.float32)
    centre = (contour[0] + contour[20]) / 2
    half = (contour[20] - contour[0]) / 2
    down = contour[10] - centre
    up = -down / max(np.linalg.norm(down), 1e-6) * np.linalg.norm(half) * 0.8
    arc = [centre + half * math.cos(t) + up * math.sin(t)
           for t in np.linspace(0, math.pi, 24)[1:-1]]
    return np.concatenate([contour, np.array(arc, np.float32)])


def draw(points, width, height, background, marker_at, marker_id, marker_side, noise, seed):
    import cv2
    import numpy as np

    img = np.zeros((height, width, 3), np.uint8)
    img[:] = background[::-1]  # OpenCV keeps B, G, R

    def poly(indices):
        return np.array([[points[i][0], points[i][1]] for i in indices], np.float32)

    def fill(indices, bgr):
        cv2.fillPoly(img, [np.round(poly(indices) * 16).astype(np.int32)], bgr,
                     lineType=cv2.LINE_AA, shift=4)

    def line(indices, bgr, closed=False, thickness=2):
        cv2.polylines(img, [np.round(poly(indices) * 16).astype(np.int32)], closed, bgr,
                      thickness, lineType=cv2.LINE_AA, shift=4)

    cv2.fillPoly(img, [np.round(skin_outline(points) * 16).astype(np.int32)], (150, 180, 225),
                 lineType=cv2.LINE_AA, shift=4)
    fill(range(21, 29), (40, 50, 70))
    fill(range(29, 37), (40, 50, 70))
    for eye, pupil in ((range(37, 45), 88), (range(45, 53), 89)):
        fill(eye, (245, 245, 245))
        line(eye, (60, 60, 60), closed=True, thickness=1)
        ring = poly(eye)
        opening = np.linalg.norm(ring[2] - ring[6])
        if opening > 1.5:
            r = max(1.0, min(opening / 2.2, np.linalg.norm(ring[0] - ring[4]) / 5))
            cv2.circle(img, tuple(int(round(v)) for v in points[pupil]), int(round(r)),
                       (60, 40, 20), -1, lineType=cv2.LINE_AA)
    line([54, 55, 53], (110, 130, 170))
    line(range(56, 65), (90, 110, 150))
    fill([66, 67, 68, 69, 70, 71, 72, 82, 81, 80, 79, 78], (90, 90, 200))
    fill([72, 73, 74, 75, 76, 77, 66, 87, 86, 85, 84, 83], (90, 90, 200))
    fill([66, 78, 79, 80, 81, 82, 72, 83, 84, 85, 86, 87], (40, 20, 60))
    if noise > 0:
        rng = np.random.default_rng(seed)
        img = np.clip(img.astype(np.float32) + rng.normal(0, noise, img.shape), 0, 255)
        img = img.astype(np.uint8)
    if marker_at is not None:
        # Drawn after the noise: the marker colour must stay exact.
        x0 = int(round(marker_at[0] - marker_side / 2))
        y0 = int(round(marker_at[1] - marker_side / 2))
        img[max(0, y0):y0 + marker_side, max(0, x0):x0 + marker_side] = (marker_id, 0, 255)
    return img


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--id", type=int, default=1)
    ap.add_argument("--cx", type=float, default=0.5)
    ap.add_argument("--cy", type=float, default=0.5)
    ap.add_argument("--size", type=float, default=0.3)
    ap.add_argument("--roll", type=float, default=0.0)
    for key in ("mouth", "blinkA", "blinkB", "brow", "pitch", "yaw", "rollangle"):
        ap.add_argument("--" + key, type=float, default=0.0)
    ap.add_argument("--marker", action="store_true",
                    help="draw the picture-mode marker and print a picture-mode line")
    ap.add_argument("--marker-side", type=int, default=8)
    ap.add_argument("--dx", type=float, default=0.0, help="face centre right of the marker")
    ap.add_argument("--dy", type=float, default=0.0, help="face centre below the marker")
    ap.add_argument("--noise", type=float, default=0.0, help="standard deviation per channel")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--background", default="30,110,60", help="R,G,B")
    ap.add_argument("--out", required=True, help="the PNG")
    ap.add_argument("--line", help="also write the face line to this file")
    a = ap.parse_args(argv)

    keys = ["id=%d" % a.id]
    if not a.marker:
        keys += ["cx=%.9g" % a.cx, "cy=%.9g" % a.cy]
    else:
        keys += ["dx=%.9g" % a.dx, "dy=%.9g" % a.dy]
    keys += ["size=%.9g" % a.size]
    for key in ("roll", "mouth", "blinkA", "blinkB", "brow", "pitch", "yaw", "rollangle"):
        value = getattr(a, key)
        if value:
            keys.append("%s=%.9g" % (key, value))
    text = "face " + " ".join(keys)

    centre = (a.cx * a.width, a.cy * a.height)
    marker_at = None
    parsed = parse_face_line(text)
    if a.marker:
        marker_at = (centre[0] - a.dx * a.width, centre[1] - a.dy * a.height)
        points = tracker_points(parsed, a.width, a.height, marker=marker_at)
    else:
        points = tracker_points(parsed, a.width, a.height)
    background = tuple(int(v) for v in a.background.split(","))
    img = draw(points, a.width, a.height, background, marker_at, a.id, a.marker_side, a.noise,
               a.seed)
    import cv2
    if not cv2.imwrite(a.out, img):
        sys.exit("cannot write " + a.out)
    if a.line:
        with open(a.line, "w") as f:
            f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main(sys.argv[1:])
