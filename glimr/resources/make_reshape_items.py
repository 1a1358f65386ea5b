#!/usr/bin/python3
"""Writes the three face reshape items of FilterResource/realtimefaceedit/.

    /usr/bin/python3 glimr/resources/make_reshape_items.py ENCODER

ENCODER is the glimr_wmc_encode program of a build tree
(build/asan/glimr/base/glimr_wmc_encode); its output is the same for the
same input, so the committed files change only when this script does.

Each item is a "distortionList" of deformations anchored at points of
point set 0 (95 points). Radii and offsets are in 1/375 of the face's
contour width; dy grows upwards on the face. Types: 1 enlarges within the
radius (strength > 0), 2 pushes along "direction" (degrees, 0 across the
face from side A to side B, 90 down the face), 4 pulls towards point
"direction" (plus targetDx, targetDy).

- basic3: the lower contour (points 2 to 8 and 10 to 16) pushed in
  towards the face's axis, most at the jaw's corners.
- duanlian: the chin raised (points 8 to 10 pushed up, the chin pulled
  towards the nose tip).
- dayan: both eyes enlarged around their centres, points 43 and 53.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, "FilterResource", "realtimefaceedit")


def entry(distortion, position, strength, radius, direction=0, dx=0.0, dy=0.0,
          target_dx=0.0, target_dy=0.0):
    return {
        "distortion": distortion,
        "position": position,
        "direction": direction,
        "radius": radius,
        "strength": strength,
        "dx": dx,
        "dy": dy,
        "targetDx": target_dx,
        "targetDy": target_dy,
    }


def basic3():
    entries = []
    # Strongest at the jaw's corners (points 5 and 13), less towards the
    # temples and the chin.
    weights = {2: 0.5, 3: 0.75, 4: 0.9, 5: 1.0, 6: 0.9, 7: 0.7, 8: 0.45}
    for point, weight in weights.items():
        entries.append(entry(2, point, round(0.12 * weight, 4), 95, direction=0))
        entries.append(entry(2, 18 - point, round(0.12 * weight, 4), 95, direction=180))
    return entries


def duanlian():
    return [
        entry(2, 9, 0.14, 110, direction=270),
        entry(2, 8, 0.08, 85, direction=270),
        entry(2, 10, 0.08, 85, direction=270),
        entry(4, 9, 0.04, 90, direction=64, dy=10.0),
    ]


def dayan():
    return [
        entry(1, 43, 0.28, 72),
        entry(1, 53, 0.28, 72),
    ]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    encoder = sys.argv[1]
    os.makedirs(FOLDER, exist_ok=True)
    for name, build in (("basic3", basic3), ("duanlian", duanlian), ("dayan", dayan)):
        text = json.dumps({"distortionList": build()}, indent=1, sort_keys=True)
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as plain:
            plain.write(text)
        try:
            subprocess.run([encoder, plain.name, os.path.join(FOLDER, name + ".wmc")],
                           check=True)
        finally:
            os.unlink(plain.name)


if __name__ == "__main__":
    main()
