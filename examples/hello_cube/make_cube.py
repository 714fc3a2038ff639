#!/usr/bin/env python3
"""Writes the hello-cube model: cube.xml (an XML model file) and tiles.png
(its texture) into the folder given, or beside this script.

The cube has sides of 2 about the origin, four vertices a side, each with
the side's normal and texture coordinates in texture pixels (0 to 64). Its
one material, "tiles", is lit per vertex (gouraud_shading) and shows its
texture (texture_mapping, texture_smoothing): color_mul FFFFFF lets the
texture through whole, color_add 0 adds nothing, diffusion 256 takes the
whole of a directional light.

usage: make_cube.py [FOLDER]
"""
import os
import struct
import sys
import zlib

SIZE = 64  # texture pixels a side
CELL = 16  # checker cell
ORANGE = (0xE0, 0x80, 0x20)
TEAL = (0x20, 0xA0, 0xC0)


def png(width, height, rows):
    """A PNG file of 8-bit RGB rows (lists of (r, g, b))."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def texture():
    rows = []
    for y in range(SIZE):
        rows.append([ORANGE if (x // CELL + y // CELL) % 2 == 0 else TEAL for x in range(SIZE)])
    return png(SIZE, SIZE, rows)


def cube_mesh():
    positions, normals, uvs, indices = [], [], [], []
    for axis in range(3):
        for sign in (1, -1):
            n = [0, 0, 0]
            n[axis] = sign
            u = [0, 0, 0]
            u[(axis + 1) % 3] = 1
            v = [n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]]
            base = len(positions)
            for cu, cv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
                positions.append([n[k] + cu * u[k] + cv * v[k] for k in range(3)])
                normals.append(n)
                uvs.append(((cu + 1) * SIZE // 2, (cv + 1) * SIZE // 2))
            indices += [base, base + 1, base + 2, base, base + 2, base + 3]
    return positions, normals, uvs, indices


def model():
    positions, normals, uvs, indices = cube_mesh()
    # A line break in an element's text joins the lines (as the engine's
    # XML document reads text): each row ends with the reference "&#10;",
    # the break it stands for, as the engine's own model writer does.
    def lines(rows):
        return "\n".join("        " + " ".join(str(c) for c in row) + "&#10;" for row in rows)
    return f"""<?xml version="1.0" encoding="utf-8"?>
<model>
  <textures>
    <image id="tiles" src="tiles.png" mime="image/png"/>
  </textures>
  <materials>
    <material id="tiles">
      <face>
        <attribute flags="gouraud_shading|texture_mapping|texture_smoothing"
                   color_mul="FFFFFF" color_add="0" ambient="0" diffusion="256"/>
        <texture id="tiles" flags="diffusion" apply="1" param1="0"/>
      </face>
    </material>
  </materials>
  <meshs>
    <indexed_triangle_list material="tiles" primitive_type="triangle"
                           polygons="{len(indices) // 3}" vertics="{len(positions)}">
      <vertex>
{lines(positions)}
      </vertex>
      <normal>
{lines(normals)}
      </normal>
      <uv_map>
{lines(uvs)}
      </uv_map>
      <indexed_list>
{lines(indices[i:i + 6] for i in range(0, len(indices), 6))}
      </indexed_list>
    </indexed_triangle_list>
  </meshs>
</model>
"""


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(folder, "tiles.png"), "wb") as f:
        f.write(texture())
    with open(os.path.join(folder, "cube.xml"), "w", encoding="utf-8", newline="\n") as f:
        f.write(model())


if __name__ == "__main__":
    main()
