#!/usr/bin/env python3
"""Runs the hello cube headless and checks the picture it saves.

The program must print nothing and end with status 0, having saved the
frame of the cube turned by 45 degrees. In that picture the cube (every
pixel not of the clear colour) must be textured (the texture's orange and
teal cells both show) and lit on one side: the light travels to the right,
so the left half of the cube's lower part (the side turned to the light)
is much brighter than the right half (the side in the ambient light
alone), texel for texel.

usage: hello_cube_test.py PROGRAM MODEL PICTURE
"""
import os
import struct
import subprocess
import sys
import zlib

CLEAR = (0x10, 0x20, 0x30)


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"unexpected PNG form: depth {depth}, colour {colour}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def orange(p):
    return p[0] > p[2] + 24


def teal(p):
    return p[2] > p[0] + 24


def check(path):
    """The failures found in the picture."""
    width, height, rows = read_png(path)
    cube = [(x, y, rows[y][x]) for y in range(height) for x in range(width)
            if abs(rows[y][x][0] - CLEAR[0]) + abs(rows[y][x][1] - CLEAR[1]) +
            abs(rows[y][x][2] - CLEAR[2]) > 6]
    failures = []
    if len(cube) < width * height // 20:
        return [f"the cube covers {len(cube)} pixels only"]
    n_orange = sum(1 for _, _, p in cube if orange(p))
    n_teal = sum(1 for _, _, p in cube if teal(p))
    if n_orange < len(cube) // 8 or n_teal < len(cube) // 8:
        failures.append(f"not textured: {n_orange} orange and {n_teal} teal pixels "
                        f"of {len(cube)}")
    x0 = min(x for x, _, _ in cube)
    x1 = max(x for x, _, _ in cube)
    y0 = min(y for _, y, _ in cube)
    y1 = max(y for _, y, _ in cube)
    middle_x = (x0 + x1) / 2
    lower_y = y0 + (y1 - y0) * 0.6  # below the top side
    # the red channel of orange texels, the blue channel of teal texels, on
    # each half of the cube's lower part
    for name, kind, channel in (("orange", orange, 0), ("teal", teal, 2)):
        left = [p[channel] for x, y, p in cube if y > lower_y and x < middle_x - 4 and kind(p)]
        right = [p[channel] for x, y, p in cube if y > lower_y and x > middle_x + 4 and kind(p)]
        if len(left) < 50 or len(right) < 50:
            failures.append(f"{name}: too few texels on a side ({len(left)}, {len(right)})")
            continue
        mean_left = sum(left) / len(left)
        mean_right = sum(right) / len(right)
        # lit: ambient 0x40 and about 0.8 of the light's 0xFF; unlit: the
        # ambient light alone
        if mean_left < 2.5 * mean_right:
            failures.append(f"{name}: the lit side is not brighter: left {mean_left:.1f}, "
                            f"right {mean_right:.1f}")
    return failures


def main():
    if len(sys.argv) != 4:
        print("usage: hello_cube_test.py PROGRAM MODEL PICTURE", file=sys.stderr)
        return 2
    program, model, picture = sys.argv[1:]
    os.makedirs(os.path.dirname(os.path.abspath(picture)), exist_ok=True)
    if os.path.exists(picture):
        os.remove(picture)
    done = subprocess.run([program, model, "3", picture], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=100)
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or output:
        print(f"hello_cube ended with status {done.returncode}, printing:\n{output}")
        return 1
    failures = check(picture)
    for failure in failures:
        print(f"{picture}: {failure}")
    if failures:
        return 1
    print(f"{picture}: textured, lit on the side the light faces")
    return 0


if __name__ == "__main__":
    sys.exit(main())
