#!/usr/bin/python3
"""Writes the masks, templates and lookup images of the cosmetic stage.

Run with Debian's python3-opencv and python3-numpy (/usr/bin/python3) and the
path of the built glimr_wmc_encode; the output is committed, so only a
change of this script needs a run:

    /usr/bin/python3 glimr/resources/make_cosmetic_resources.py \\
        build/asan/bin/glimr_wmc_encode

Every template is the face-tracker stand-in's canonical face, written in
the numbering of point set 0 (P_0 to P_89), the numbering the renderers
extend to the face mesh: template point i meets live point i.

- FilterResource/faceoff/eyeLighten.json: the 90 points in the 400 x 534
  mask space. eyemask.jpg in that space: red the eye areas to lighten,
  green the under-eye areas, blue the skin to smooth (not eyes, brows,
  nostrils or lips). eyebrowmask.jpg: the brows. wrinklemask.jpg: the
  forehead, the crow's feet and the lines from nose to mouth.
- FilterResource/facecolor/lut_redskin.png and lut_whiteskin.png: lookup
  images in the layout of make_resources.py.
- FilterResource/faceoff/video_wuguanliti/: params.wmc and lips_mask.wmc
  (90 points in the 800 x 1067 template space; the lips template has its
  mouth open so the opening has room in lips_mask.png) and the layers:
  beauty_softlight3.png (grey 128 is neutral), beauty_multiply3.png (white
  is neutral), beauty_normal3.png and beauty_lips3.png (alpha says where
  they cover; the program binds them but does not read them), lips_mask.png (red the lips, green the mouth opening),
  teeth_lut.png and lips_lut.png (lookup images).

Every mask fades out well inside the image so that mesh triangles reaching
past the template's border read black.
"""
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "platform", "facetracker", "tools"))
sys.path.insert(0, os.path.join(ROOT, "glimr", "detector", "src", "tests"))
sys.path.insert(0, HERE)

import make_face  # noqa: E402
import make_resources  # noqa: E402
import point_sets_reference  # noqa: E402

MASK_SIZE = (400, 534)
TEMPLATE_SIZE = (800, 1067)
# The face spans this share of the template's width, centred a little
# below the middle so the forehead has room.
FACE_SHARE = 0.5
FACE_CENTRE_Y = 0.55


def template_points(width, height, mouth=0.0):
    """The canonical face placed in a width x height template, point set 0."""
    unit = make_face.deform(make_face.canonical_points(), mouth)
    tracker = make_face.place(unit, width * 0.5, height * FACE_CENTRE_Y, FACE_SHARE, 0.0, width)
    points, _ = point_sets_reference.set0(tracker, [1.0] * 90)
    return [(float(x), float(y)) for x, y in points[:90]]


# Regions in point-set-0 numbering.
CONTOUR = list(range(0, 19))
BROW_A = list(range(19, 27))
BROW_B = list(range(27, 35))
EYE_A = list(range(35, 43))
EYE_B = list(range(45, 53))
LIPS_OUTER = [65, 67, 68, 69, 70, 71, 66, 79, 78, 77, 76, 75]
MOUTH_OPENING = [65, 74, 73, 72, 66, 80, 81, 82]
NOSE_TIP = [57, 58, 59, 60, 61]


def poly(points, indices):
    return np.array([points[i] for i in indices], np.float32)


def fill(canvas, polygon, value=255):
    cv2.fillPoly(canvas, [np.round(polygon * 16).astype(np.int32)], value,
                 lineType=cv2.LINE_AA, shift=4)


def scaled(polygon, factor):
    centre = polygon.mean(axis=0)
    return centre + (polygon - centre) * factor


def soften(canvas, sigma):
    return cv2.GaussianBlur(canvas, (0, 0), sigma)


def face_hull(points):
    """The contour closed over the forehead by an arc as high as the face is
    wide apart, as make_face.py draws the skin."""
    contour = poly(points, CONTOUR)
    centre = (contour[0] + contour[-1]) / 2
    half = (contour[-1] - contour[0]) / 2
    down = contour[len(contour) // 2] - centre
    up = -down / max(np.linalg.norm(down), 1e-6) * np.linalg.norm(half) * 0.8
    arc = [centre + half * np.cos(t) + up * np.sin(t) for t in np.linspace(0, np.pi, 24)[1:-1]]
    return np.concatenate([contour, np.array(arc, np.float32)]), centre, half, up


def under_eye(points, eye):
    """An ellipse below the eye ring, as wide as the eye."""
    ring = poly(points, eye)
    left, right = ring[:, 0].min(), ring[:, 0].max()
    bottom = ring[:, 1].max()
    width = right - left
    centre = ((left + right) / 2, bottom + 0.28 * width)
    return centre, (width * 0.55, width * 0.22)


def eye_masks(points):
    w, h = MASK_SIZE
    hull, _, _, _ = face_hull(points)
    skin = np.zeros((h, w), np.uint8)
    fill(skin, hull)
    holes = np.zeros((h, w), np.uint8)
    for region, factor in ((EYE_A, 1.5), (EYE_B, 1.5), (BROW_A, 1.3), (BROW_B, 1.3),
                           (LIPS_OUTER, 1.15), (NOSE_TIP, 1.2)):
        fill(holes, scaled(poly(points, region), factor))
    skin = cv2.subtract(soften(cv2.erode(skin, np.ones((9, 9), np.uint8)), 4), soften(holes, 3))

    lighten = np.zeros((h, w), np.uint8)
    for eye in (EYE_A, EYE_B):
        fill(lighten, scaled(poly(points, eye), 1.4))
    lighten = soften(lighten, 2)

    pouch = np.zeros((h, w), np.uint8)
    for eye in (EYE_A, EYE_B):
        centre, axes = under_eye(points, eye)
        cv2.ellipse(pouch, (int(round(centre[0])), int(round(centre[1]))),
                    (int(round(axes[0])), int(round(axes[1]))), 0, 0, 360, 255, -1)
    pouch = soften(pouch, 3)

    brows = np.zeros((h, w), np.uint8)
    for brow in (BROW_A, BROW_B):
        fill(brows, scaled(poly(points, brow), 1.3))
    brows = soften(brows, 2)
    return np.dstack([skin, pouch, lighten]), np.dstack([brows, brows, brows])  # B, G, R


def wrinkle_mask(points):
    w, h = MASK_SIZE
    hull, centre, half, up = face_hull(points)
    mask = np.zeros((h, w), np.uint8)
    # The forehead: the skin above the brows.
    brow_top = min(p[1] for p in poly(points, BROW_A + BROW_B))
    forehead = np.zeros((h, w), np.uint8)
    fill(forehead, hull)
    forehead[int(brow_top) - 4:, :] = 0
    mask = cv2.max(mask, forehead)
    # Crow's feet beside the outer eye corners, lines from nose to mouth.
    for eye in (EYE_A, EYE_B):
        ring = poly(points, eye)
        outer = ring[0] if abs(ring[0][0] - w / 2) > abs(ring[4][0] - w / 2) else ring[4]
        side = 1 if outer[0] > w / 2 else -1
        cv2.ellipse(mask, (int(round(outer[0] + side * 10)), int(round(outer[1]))), (10, 14), 0,
                    0, 360, 255, -1)
    for corner, wing in ((65, 57), (66, 61)):
        a, b = np.array(points[corner]), np.array(points[wing])
        cv2.line(mask, tuple(int(v) for v in np.round(a)), tuple(int(v) for v in np.round(b)),
                 255, 8)
    mask = soften(cv2.erode(mask, np.ones((5, 5), np.uint8)), 4)
    return np.dstack([mask, mask, mask])


def skin_grade(shift):
    """A lookup towards red (shift < 0) or towards white (shift > 0)."""
    def grade(rgb):
        if shift < 0:
            r = rgb[..., 0] + 0.16 * (1.0 - rgb[..., 0]) * rgb[..., 0] * 2.0
            g = rgb[..., 1] * 0.96
            b = rgb[..., 2] * 0.90
            return np.stack([r, g, b], axis=-1)
        lifted = rgb + 0.30 * rgb * (1.0 - rgb) + 0.04
        grey = lifted.mean(axis=-1, keepdims=True)
        return grey + (lifted - grey) * 0.85
    return grade


def teeth_grade(rgb):
    """Lifted towards white and drained of yellow."""
    grey = rgb.mean(axis=-1, keepdims=True)
    desaturated = grey + (rgb - grey) * 0.35
    return desaturated + 0.45 * (1.0 - desaturated)


def lips_grade(rgb):
    """A saturated red."""
    luma = rgb @ np.array([0.299, 0.587, 0.114])
    r = np.clip(0.35 + 0.9 * luma, 0, 1)
    g = 0.25 * luma
    b = 0.30 * luma
    return np.stack([r, g, b], axis=-1)


def feature_layers(points, open_points):
    w, h = TEMPLATE_SIZE
    lips = np.zeros((h, w), np.uint8)
    fill(lips, poly(open_points, LIPS_OUTER))
    opening = np.zeros((h, w), np.uint8)
    fill(opening, poly(open_points, MOUTH_OPENING))
    lips = cv2.subtract(lips, opening)
    lips_mask = np.dstack([np.zeros((h, w), np.uint8), soften(opening, 2), soften(lips, 2)])

    # Soft light: highlights on the nose bridge and the cheekbones.
    soft = np.full((h, w), 128, np.uint8)
    highlight = np.zeros((h, w), np.uint8)
    bridge = poly(points, [55, 56, 62, 63])
    fill(highlight, scaled(bridge, 1.2), 60)
    for contour_a, contour_b, wing in ((2, 3, 57), (15, 16, 61)):
        c = (np.array(points[contour_a]) + points[contour_b] + points[wing]) / 3
        cv2.ellipse(highlight, (int(round(c[0])), int(round(c[1] - 20))), (40, 24), 0, 0, 360, 40,
                    -1)
    soft = cv2.add(soft, soften(highlight, 12))
    # Multiply: shading along the jaw.
    shade = np.zeros((h, w), np.uint8)
    contour = poly(points, CONTOUR)
    cv2.polylines(shade, [np.round(contour).astype(np.int32)], False, 60, 26)
    multiply = cv2.subtract(np.full((h, w), 255, np.uint8), soften(shade, 10))
    # Normal and lips layers: transparent except a faint lip gloss.
    normal = np.zeros((h, w, 4), np.uint8)
    gloss = np.zeros((h, w, 4), np.uint8)
    gloss_alpha = np.zeros((h, w), np.uint8)
    fill(gloss_alpha, scaled(poly(open_points, LIPS_OUTER), 0.6), 50)
    gloss[..., 0:3] = 255
    gloss[..., 3] = cv2.bitwise_and(soften(gloss_alpha, 4), soften(lips, 2))
    return {
        "beauty_softlight3.png": np.dstack([soft, soft, soft]),
        "beauty_multiply3.png": np.dstack([multiply, multiply, multiply]),
        "beauty_normal3.png": normal,
        "beauty_lips3.png": gloss,
        "lips_mask.png": lips_mask,
    }


def write_image(relative, bgr, jpeg=False):
    path = os.path.join(HERE, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    params = [cv2.IMWRITE_JPEG_QUALITY, 100] if jpeg else [cv2.IMWRITE_PNG_COMPRESSION, 9]
    if not cv2.imwrite(path, bgr, params):
        sys.exit("cannot write " + path)
    print(relative)


def write_lookup(relative, grade):
    write_image(relative, cv2.cvtColor(make_resources.lookup_image(grade), cv2.COLOR_RGB2BGR))


def points_document(points):
    return json.dumps({"facePoints": [round(v, 3) for p in points for v in p]}) + "\n"


def write_text(relative, text):
    path = os.path.join(HERE, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    print(relative)


def write_wmc(encoder, relative, text):
    path = os.path.join(HERE, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as plain:
        plain.write(text)
    try:
        subprocess.run([encoder, plain.name, path], check=True)
    finally:
        os.unlink(plain.name)
    print(relative)


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    encoder = argv[0]
    faceoff = "FilterResource/faceoff/"
    features = faceoff + "video_wuguanliti/"

    mask_points = template_points(*MASK_SIZE)
    write_text(faceoff + "eyeLighten.json", points_document(mask_points))
    eyes, brows = eye_masks(mask_points)
    write_image(faceoff + "eyemask.jpg", eyes, jpeg=True)
    write_image(faceoff + "eyebrowmask.jpg", brows, jpeg=True)
    write_image(faceoff + "wrinklemask.jpg", wrinkle_mask(mask_points), jpeg=True)

    write_lookup("FilterResource/facecolor/lut_redskin.png", skin_grade(-1))
    write_lookup("FilterResource/facecolor/lut_whiteskin.png", skin_grade(+1))

    params = template_points(*TEMPLATE_SIZE)
    open_mouth = template_points(*TEMPLATE_SIZE, mouth=0.3)
    write_wmc(encoder, features + "params.wmc", points_document(params))
    write_wmc(encoder, features + "lips_mask.wmc", points_document(open_mouth))
    for name, image in feature_layers(params, open_mouth).items():
        write_image(features + name, image)
    write_lookup(features + "teeth_lut.png", teeth_grade)
    write_lookup(features + "lips_lut.png", lips_grade)


if __name__ == "__main__":
    main(sys.argv[1:])
