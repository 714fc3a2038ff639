#!/usr/bin/env python3
"""Writes the sample game's pictures into a folder: background.png (320 x 240,
an evening sky over a tiled floor) and star.png (48 x 48, a five-pointed star
with a soft edge on a transparent ground). Plain zlib and struct, no picture
library, so the bytes are the same on every machine.

    make_assets.py FOLDER
"""
import math
import os
import struct
import sys
import zlib


def png(path, width, height, rows, alpha):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def background():
    rows = []
    for y in range(240):
        row = []
        for x in range(320):
            if y < 160:
                # sky: deep blue at the top to orange at the horizon
                t = y / 159.0
                r, g, b = int(20 + 215 * t * t), int(30 + 110 * t), int(90 + 30 * (1 - t))
            else:
                # floor: two greens in 20-pixel tiles
                tile = ((x // 20) + ((y - 160) // 20)) % 2
                r, g, b = (40, 110, 50) if tile else (60, 140, 70)
            row += [r, g, b]
        rows.append(row)
    return rows


def star():
    rows = []
    size, cx, cy = 48, 23.5, 24.5
    outer, inner = 22.0, 9.0
    points = []
    for k in range(10):
        radius = outer if k % 2 == 0 else inner
        angle = -math.pi / 2 + k * math.pi / 5
        points.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))

    def inside(px, py):
        hit = False
        for i in range(10):
            (x1, y1), (x2, y2) = points[i], points[(i + 1) % 10]
            if (y1 > py) != (y2 > py) and px < x1 + (py - y1) * (x2 - x1) / (y2 - y1):
                hit = not hit
        return hit

    for y in range(size):
        row = []
        for x in range(size):
            # 4 x 4 samples a pixel give the edge its coverage
            cover = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4)
                        for i in range(4) for j in range(4))
            a = cover * 255 // 16
            d = math.hypot(x - cx, y - cy) / outer
            row += [255, int(230 - 90 * d), int(60 - 50 * min(d, 1.0)), a]
        rows.append(row)
    return rows


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_assets.py FOLDER")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    png(os.path.join(folder, "background.png"), 320, 240, background(), False)
    png(os.path.join(folder, "star.png"), 48, 48, star(), True)


if __name__ == "__main__":
    main()
