#!/usr/bin/env python3
"""Draws the Vendelorbix icons (a disc with a "V") and writes them into web/.

Standard library only. The output is committed; run this again only when the
drawing changes:

    python3 tools/icons/make_icons.py
"""

import math
import pathlib
import struct
import zlib

WEB = pathlib.Path(__file__).resolve().parents[2] / "web"

TOP = (0x2B, 0x5F, 0xD9)  # disc colour at the top
BOTTOM = (0x17, 0x2E, 0x7A)  # disc colour at the bottom
MARK = (0xFF, 0xFF, 0xFF)


def clamp01(value):
    return 0.0 if value < 0.0 else 1.0 if value > 1.0 else value


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def draw(size):
    """RGBA rows of the icon at size x size, anti-aliased by distance."""
    centre = size / 2.0
    radius = size / 2.0 - max(0.5, size / 64.0)
    stroke = size * 0.075  # half the width of a V stroke
    left = (size * 0.30, size * 0.30)
    right = (size * 0.70, size * 0.30)
    tip = (size * 0.50, size * 0.72)
    rows = []
    for y in range(size):
        row = bytearray()
        py = y + 0.5
        shade = y / max(1, size - 1)
        disc = [round(TOP[i] + (BOTTOM[i] - TOP[i]) * shade) for i in range(3)]
        for x in range(size):
            px = x + 0.5
            cover = clamp01(radius - math.hypot(px - centre, py - centre) + 0.5)
            if cover == 0.0:
                row += b"\0\0\0\0"
                continue
            d = min(
                segment_distance(px, py, *left, *tip),
                segment_distance(px, py, *right, *tip),
            )
            mark = clamp01(stroke - d + 0.5)
            colour = [round(disc[i] + (MARK[i] - disc[i]) * mark) for i in range(3)]
            row += bytes(colour) + bytes([round(255 * cover)])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in draw(size))  # filter type 0 per row
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(sizes):
    images = [png(size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        side = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    (WEB / "brand").mkdir(parents=True, exist_ok=True)
    (WEB / "favicon.ico").write_bytes(ico([16, 32, 48]))
    (WEB / "app-icon-192.png").write_bytes(png(192))
    logo = png(512)
    # The square logo is the same picture under a second name.
    (WEB / "brand" / "vendelorbix-logo.png").write_bytes(logo)
    (WEB / "brand" / "vendelorbix-logo-square.png").write_bytes(logo)
    (WEB / "brand" / "vendelorbix-mark.png").write_bytes(png(20))
    (WEB / "brand" / "vendelorbix-mark@2x.png").write_bytes(png(40))


if __name__ == "__main__":
    main()
