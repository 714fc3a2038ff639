#!/usr/bin/env python3
"""Writes the coin game's assets into a folder, with no picture or sound
library (plain zlib, struct and wave), so the bytes are the same on every
machine:

    player.png   24 x 24, a blue ball with a white eye
    coin.png     16 x 16, a gold disc with a darker rim
    enemy.png    20 x 20, a red diamond
    coin.wav     0.12 s rising chirp, 16-bit mono 22,050 Hz
    music.wav    2.000 s of a three-note tune, whole periods only, so it
                 loops without a click
    clip.y4m     64 x 48, 20 frames at 10 frames a second: a bar sweeping
                 across a coloured ground (YUV4MPEG2, which FFmpeg reads)

    make_assets.py FOLDER
"""
import math
import os
import struct
import sys
import wave
import zlib


def png(path, size, pixel):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = []
    for y in range(size):
        row = bytearray(b"\x00")
        for x in range(size):
            row += bytes(pixel(x + 0.5, y + 0.5))
        rows.append(bytes(row))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def player(x, y):
    d = math.hypot(x - 12, y - 12)
    if d > 11:
        return (0, 0, 0, 0)
    if math.hypot(x - 15, y - 9) < 3:
        return (255, 255, 255, 255)
    return (40, 90, 230, 255)


def coin(x, y):
    d = math.hypot(x - 8, y - 8)
    if d > 7.5:
        return (0, 0, 0, 0)
    if d > 6:
        return (180, 120, 10, 255)
    return (250, 205, 40, 255)


def enemy(x, y):
    if abs(x - 10) + abs(y - 10) > 9.5:
        return (0, 0, 0, 0)
    return (220, 40, 40, 255)


def wav(path, samples):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(22050)
        out.writeframes(b"".join(struct.pack("<h", int(s)) for s in samples))


def chirp():
    count = 2646  # 0.12 s
    out = []
    phase = 0.0
    for i in range(count):
        hz = 900 + 900 * i / count
        phase += 2 * math.pi * hz / 22050
        fade = min(1.0, i / 100, (count - i) / 300)
        out.append(20000 * fade * math.sin(phase))
    return out


def music():
    # three notes of 2/3 s each (14,700 samples); each holds a whole number
    # of periods, so the notes and the loop join without a click
    out = []
    for periods in (180, 240, 270):  # 270, 360 and 405 Hz
        for i in range(14700):
            out.append(6000 * math.sin(2 * math.pi * periods * i / 14700))
    return out


def movie(path):
    width, height, frames = 64, 48, 20
    with open(path, "wb") as out:
        out.write(b"YUV4MPEG2 W%d H%d F10:1 Ip A1:1 C420jpeg\n" % (width, height))
        for f in range(frames):
            bar = f * width // frames
            luma = bytes(235 if abs(x - bar) < 4 else 60 + y * 2
                         for y in range(height) for x in range(width))
            u = bytes([90 + f * 4]) * (width * height // 4)
            v = bytes([170 - f * 3]) * (width * height // 4)
            out.write(b"FRAME\n" + luma + u + v)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    png(os.path.join(folder, "player.png"), 24, player)
    png(os.path.join(folder, "coin.png"), 16, coin)
    png(os.path.join(folder, "enemy.png"), 20, enemy)
    wav(os.path.join(folder, "coin.wav"), chirp())
    wav(os.path.join(folder, "music.wav"), music())
    movie(os.path.join(folder, "clip.y4m"))


if __name__ == "__main__":
    main()
