#!/usr/bin/python3
"""Motion templates for tests and benchmarks: a template folder with its
"params" document and frame sequences of solid colours.

    make_motion_template.py --out DIR --params params.json
        [--wmc ENCODER]                 # also params.wmc, through glimr_wmc_encode
        [--sequence ID:FRAMES:WxH]...   # DIR/ID/ID_<i>.png, i = 0 .. FRAMES-1
        [--image NAME:WxH]...           # DIR/NAME, one picture (colour of frame 0)
        [--missing ID:I]...             # leave frame I of ID out
        [--resize ID:I:WxH]...          # frame I of ID at another size
        [--noise]                       # pictures with per-pixel noise
        [--colour ID:R,G,B,A]...        # every frame of ID (or the image ID) in this colour

--params takes a file or, when it starts with "{", the document itself.
Without --wmc only params.json is written; with it params.wmc too.

Frame I of every sequence is filled with the colour
    R = (53 I + 17) mod 256, G = (97 I + 101) mod 256,
    B = (29 I + 211) mod 256, A = 255
(the R values of frames 0 to 255 all differ), so that a test that reads a
texture or a drawn picture back can tell which frame it shows. With
--noise each pixel's channels are offset by a fixed pseudo-random amount,
which makes decoding cost what a real sticker's would.
"""

import argparse
import os
import struct
import subprocess
import sys
import zlib


def frame_colour(index):
    return ((53 * index + 17) % 256, (97 * index + 101) % 256, (29 * index + 211) % 256, 255)


def png_bytes(width, height, colour, noise):
    rows = []
    seed = 12345
    for y in range(height):
        if noise:
            row = bytearray()
            for x in range(width):
                seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                d = (seed >> 16) & 31
                row += bytes(((colour[0] + d) % 256, (colour[1] + d) % 256,
                              (colour[2] + d) % 256, colour[3]))
            rows.append(b"\x00" + bytes(row))
        else:
            rows.append(b"\x00" + bytes(colour) * width)
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


def size_of(text):
    w, h = text.lower().split("x")
    return int(w), int(h)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--params", required=True)
    parser.add_argument("--wmc")
    parser.add_argument("--sequence", action="append", default=[])
    parser.add_argument("--image", action="append", default=[])
    parser.add_argument("--missing", action="append", default=[])
    parser.add_argument("--resize", action="append", default=[])
    parser.add_argument("--noise", action="store_true")
    parser.add_argument("--colour", action="append", default=[])
    args = parser.parse_args(argv[1:])

    os.makedirs(args.out, exist_ok=True)
    document = args.params
    if not document.lstrip().startswith("{"):
        with open(document) as f:
            document = f.read()
    plain = os.path.join(args.out, "params.json")
    with open(plain, "w") as f:
        f.write(document)
    if args.wmc:
        subprocess.run([args.wmc, plain, os.path.join(args.out, "params.wmc")], check=True)

    missing = {tuple(m.rsplit(":", 1)) for m in args.missing}
    resized = {}
    for r in args.resize:
        ident, index, size = r.rsplit(":", 2)
        resized[(ident, index)] = size_of(size)
    colours = {}
    for c in args.colour:
        ident, rgba = c.rsplit(":", 1)
        colours[ident] = tuple(int(v) for v in rgba.split(","))
    for s in args.sequence:
        ident, frames, size = s.rsplit(":", 2)
        width, height = size_of(size)
        folder = os.path.join(args.out, ident)
        os.makedirs(folder, exist_ok=True)
        for i in range(int(frames)):
            if (ident, str(i)) in missing:
                continue
            w, h = resized.get((ident, str(i)), (width, height))
            with open(os.path.join(folder, "%s_%d.png" % (ident, i)), "wb") as f:
                f.write(png_bytes(w, h, colours.get(ident, frame_colour(i)), args.noise))
    for image in args.image:
        name, size = image.rsplit(":", 1)
        width, height = size_of(size)
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(png_bytes(width, height, colours.get(name, frame_colour(0)), args.noise))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
