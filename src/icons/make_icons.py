#!/usr/bin/python3
"""Draws the packaging icons from the window icon's emblem.

The emblem is a record in the accent colour with a light label ring around its
hole. Its 16 x 16 pixel art and both colours are read from
src/lib/app_context.cpp; the circles below are the geometry that art was drawn
from (checked here: sampled at the centres of 16 x 16 pixels they give exactly
that art). Every size is drawn afresh from the circles, each pixel's share of
each ring measured on a 16 x 16 grid of points, never scaled from another size.

    make_icons.py [OUTPUT_DIR]    (default: the folder of this script)

Writes 32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.ico (16, 32, 48
and 256) and icon.icns (16, 32, 128 and 256), all as PNG images. The output
depends on nothing but this script and the art, byte for byte.
"""

import math
import os
import re
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "lib", "app_context.cpp")

# Radii as fractions of the icon's side, from the centre.
HOLE = 1.15 / 16  # transparent hole
LABEL_IN = 1.85 / 16  # accent ring around the hole, then the label
LABEL_OUT = 3.67 / 16  # label ends, the record's accent begins
RECORD = 7.25 / 16  # edge of the record
SUBSAMPLES = 16


def read_art():
    text = open(SOURCE, encoding="utf-8").read()
    rows = re.findall(r'^\s*"([.ab]{16})",', text, re.M)
    if len(rows) != 16:
        sys.exit("make_icons: the window icon's art was not found in " + SOURCE)
    colours = {}
    for key, r, g, b in re.findall(
        r"case '([ab])':\s*p\[0\] = 0x([0-9a-f]{2}), p\[1\] = 0x([0-9a-f]{2}), "
        r"p\[2\] = 0x([0-9a-f]{2})",
        text,
    ):
        colours[key] = (int(r, 16), int(g, 16), int(b, 16))
    if set(colours) != {"a", "b"}:
        sys.exit("make_icons: the window icon's colours were not found in " + SOURCE)
    return rows, colours


def ring_at(d):
    """Which part of the emblem lies at distance d (in sides) from the centre."""
    if d < HOLE or d > RECORD:
        return "."
    if LABEL_IN <= d <= LABEL_OUT:
        return "b"
    return "a"


def check_geometry(art):
    for y in range(16):
        row = "".join(ring_at(math.hypot(x + 0.5 - 8, y + 0.5 - 8) / 16) for x in range(16))
        if row != art[y]:
            sys.exit("make_icons: the circles do not give the window icon's row %d" % y)


def draw(size, colours):
    """RGBA rows of the emblem at size x size."""
    centre = size / 2
    edges = [r * size for r in (HOLE, LABEL_IN, LABEL_OUT, RECORD)]
    near = math.sqrt(0.5) + 1e-9  # a pixel's corner from its centre
    step = 1 / SUBSAMPLES
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            d = math.hypot(x + 0.5 - centre, y + 0.5 - centre)
            if all(abs(d - e) > near for e in edges):
                share = {ring_at(d / size): SUBSAMPLES * SUBSAMPLES}
            else:
                share = {}
                for j in range(SUBSAMPLES):
                    py = y + (j + 0.5) * step - centre
                    for i in range(SUBSAMPLES):
                        px = x + (i + 0.5) * step - centre
                        part = ring_at(math.hypot(px, py) / size)
                        share[part] = share.get(part, 0) + 1
            total = SUBSAMPLES * SUBSAMPLES
            a = share.get("a", 0)
            b = share.get("b", 0)
            if a + b == 0:
                row += bytes(4)
                continue
            rgb = [
                round((colours["a"][c] * a + colours["b"][c] * b) / (a + b)) for c in range(3)
            ]
            row += bytes(rgb + [round(255 * (a + b) / total)])
        rows.append(bytes(row))
    return rows


def art_pixels(art, colours):
    rows = []
    for line in art:
        row = bytearray()
        for ch in line:
            row += bytes(list(colours[ch]) + [255]) if ch in colours else bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + r for r in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(images):
    """A Windows icon whose entries are PNG images, as Windows reads since Vista."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return head + entries + data


def icns(images):
    """An Apple icon family with PNG entries."""
    kinds = {16: b"icp4", 32: b"icp5", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[size] + struct.pack(">I", 8 + len(image)) + image for size, image in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else HERE
    art, colours = read_art()
    check_geometry(art)
    drawn = {16: png(art_pixels(art, colours))}
    for size in (32, 48, 128, 256):
        drawn[size] = png(draw(size, colours))
    files = {
        "32x32.png": drawn[32],
        "128x128.png": drawn[128],
        "128x128@2x.png": drawn[256],
        "icon.ico": ico([(s, drawn[s]) for s in (16, 32, 48, 256)]),
        "icon.icns": icns([(s, drawn[s]) for s in (16, 32, 128, 256)]),
    }
    os.makedirs(out, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
