#!/usr/bin/env bash
# Makes the picture fixtures of the decoder tests with ffmpeg, an encoder
# and decoder independent of ours: every file X.png / X.jpg comes with X.rgba,
# the RGBA pixels ffmpeg decodes from it. Run from this folder; the results
# are committed.
set -euo pipefail
w=7
h=5
# A picture whose rows, columns and channels all differ, with varied alpha.
/usr/bin/python3 - "$w" "$h" > source.rgba <<'PY'
import sys
w, h = int(sys.argv[1]), int(sys.argv[2])
out = bytearray()
for y in range(h):
    for x in range(w):
        out += bytes(((x * 37 + y * 11) & 255, (y * 53 + 7) & 255, (x * y * 29 + 90) & 255,
                      255 - x * 20 - y * 9))
sys.stdout.buffer.write(out)
PY
enc() { # name pix_fmt [extra ffmpeg output options]
	local name=$1 fmt=$2
	shift 2
	ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s ${w}x${h} -i source.rgba \
		-pix_fmt "$fmt" "$@" "$name"
	ffmpeg -v error -y -i "$name" -f rawvideo -pix_fmt rgba "${name%.*}.rgba"
}
enc rgba.png rgba
enc rgb.png rgb24
enc gray.png gray
enc graya.png ya8
enc rgb48.png rgb48be
enc rgba64.png rgba64be
enc palette.png pal8
enc yuv444.jpg yuvj444p -q:v 1
enc grayjpeg.jpg gray -q:v 1
# Forms ffmpeg does not write: a 4-bit palette with transparency (tRNS),
# and an interlaced (Adam7) RGBA picture.
/usr/bin/python3 - "$w" "$h" <<'PY'
import struct, sys, zlib
w, h = int(sys.argv[1]), int(sys.argv[2])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def png(name, ihdr, extra, raw):
    with open(name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
# 4-bit palette: index (x + y) % 6; entries 0 and 3 partly transparent.
plte = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 255, 255, 40, 50, 60])
trns = bytes([0, 255, 255, 128])
raw = b""
for y in range(h):
    idx = [(x + y) % 6 for x in range(w)] + [0]
    raw += b"\0" + bytes((idx[i] << 4) | idx[i + 1] for i in range(0, w, 2))
png("palette4_trns.png", struct.pack(">IIBBBBB", w, h, 4, 3, 0, 0, 0),
    chunk(b"PLTE", plte) + chunk(b"tRNS", trns), raw)
# Adam7: seven passes, each a small picture of its own with filter bytes.
def px(x, y):
    return bytes(((x * 41 + 3) & 255, (y * 67) & 255, (x * y * 13) & 255, 255 - 7 * x - y))
passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
raw = b""
for x0, y0, dx, dy in passes:
    xs = list(range(x0, w, dx))
    for y in range(y0, h, dy):
        if xs:
            raw += b"\0" + b"".join(px(x, y) for x in xs)
png("adam7.png", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 1), b"", raw)
PY
for name in palette4_trns.png adam7.png; do
	ffmpeg -v error -y -i "$name" -f rawvideo -pix_fmt rgba "${name%.*}.rgba"
done
rm -f source.rgba
# Pictures whose headers announce more pixels than the largest texture
# (4096 x 4096), in a few hundred bytes: a uniform grey picture coded with
# JPEG's arithmetic coder takes almost nothing per block, and a 1-bit PNG
# compresses a thousand times. Beside them, the largest picture accepted.
big() { # name width height
	/usr/bin/python3 -c 'import sys; w, h = int(sys.argv[1]), int(sys.argv[2]); sys.stdout.buffer.write(b"P5\n%d %d\n255\n" % (w, h) + b"\x80" * (w * h))' "$2" "$3" |
		cjpeg -arithmetic -grayscale -outfile "$1"
}
big huge_arith.jpg 8711 4101
big over_arith.jpg 4097 4096
big limit_arith.jpg 4096 4096
/usr/bin/python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
w, h = 8711, 4101
raw = (b"\0" + bytes((w + 7) // 8)) * h
with open("huge_1bit.png", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 1, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
PY
