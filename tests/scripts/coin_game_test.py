#!/usr/bin/env python3
"""Plays the coin game (examples/coin_game/) headless for a few seconds and
checks that it starts, scores and ends without errors.

The game runs in its demonstration mode (the ball steers itself toward the
coins) through qgx-run-environment, with the sound mixed into a WAV file and
its restart button clicked once. It must end with status 0, print its
summary (coins taken, the restart, the cube turned on every frame, the movie
and the music playing) and nothing that reads as an error; the mix must
hold one chirp for each coin taken (at most, since two coins taken at once
sound as one) and, between the music's start and the game's end, no silence
(the looped music joins its end to its start without a gap); the last
picture must show the score, the movie and the painted cube.

usage: coin_game_test.py RUNNER GAME_XML WORK_DIR
"""
import os
import re
import struct
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hello_cube_test import read_png  # noqa: E402

GROUND = (0x18, 0x40, 0x20)


def fail(message):
    print("coin game: " + message, file=sys.stderr)
    sys.exit(1)


def chirps_and_gaps(path):
    """The chirps (10 ms windows whose high-frequency energy rises past what
    the music has) and the silences of 3 ms or more after the first sound,
    before the trailing silence, in seconds."""
    with wave.open(path) as w:
        rate, channels, count = w.getframerate(), w.getnchannels(), w.getnframes()
        left = struct.unpack("<%dh" % (count * channels), w.readframes(count))[0::channels]
    window = rate // 100
    onsets, above = [], False
    for start in range(0, count - window, window):
        energy = sum((left[i] - left[i - 1]) ** 2
                     for i in range(start + 1, start + window)) / window
        if energy > 2.0e6 and not above:
            onsets.append(start / rate)
        above = energy > 2.0e6
    sounding = [i for i, s in enumerate(left) if abs(s) > 30]
    if not sounding:
        return onsets, None
    gaps, run = [], 0
    for i in range(sounding[0], sounding[-1] + 1):
        if abs(left[i]) <= 30:
            run += 1
        else:
            if run >= rate * 0.003:
                gaps.append((i - run) / rate)
            run = 0
    return onsets, gaps


def main():
    runner, game, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    picture = os.path.join(work, "coin_game.png")
    mix = os.path.join(work, "coin_game.wav")
    for path in (picture, mix):
        if os.path.exists(path):
            os.remove(path)
    env = dict(os.environ, XDG_DATA_HOME=work, QGX_WINDOW_BACKEND="headless",
               QGX_AUDIO_BACKEND="wav", QGX_AUDIO_WAV=mix)
    # the restart button is at (6, 212), 90 x 22
    run = subprocess.run([runner, "--capture", picture, "--click", "50,223,1500", game,
                          "frames=120"], env=env, capture_output=True, text=True, timeout=90)
    out = run.stdout + run.stderr
    if run.returncode != 0:
        fail("status %d\n%s" % (run.returncode, out))
    for line in out.splitlines():
        if re.search(r"cannot|exception|error|failed", line, re.IGNORECASE):
            fail("unexpected message: " + line + "\n" + out)
    m = re.search(r"^frames: (\d+), coins: (\d+), hits: (\d+), restarts: (\d+), score: (\d+), "
                  r"cube: (\d+), movie: (\w+), music: (\w+)$", run.stdout, re.MULTILINE)
    if not m:
        fail("no summary\n" + out)
    frames, coins, _, restarts, score, cube = (int(m.group(i)) for i in range(1, 7))
    if frames < 120 or restarts != 1 or coins < 2 or score % 5 != 0 or cube < frames - 2:
        fail("unexpected summary: " + m.group(0))
    if m.group(7) != "playing" or m.group(8) != "playing":
        fail("the movie or the music did not play: " + m.group(0))
    if not re.search(r"^restart at score \d+$", run.stdout, re.MULTILINE):
        fail("the restart button did not answer\n" + out)

    onsets, gaps = chirps_and_gaps(mix)
    if not 1 <= len(onsets) <= coins:
        fail("%d chirps for %d coins (at %s)" % (len(onsets), coins, onsets))
    if gaps is None or gaps:
        fail("silence in the music at %s s" % gaps)

    width, height, rows = read_png(picture)
    if (width, height) != (320, 240):
        fail("picture of %d x %d" % (width, height))

    def differs(x0, y0, x1, y1):
        return sum(1 for y in range(y0, y1) for x in range(x0, x1)
                   if max(abs(a - b) for a, b in zip(rows[y][x], GROUND)) > 40)

    # the score's text, the movie (64 x 48 at (252, 4)), the cube (in the
    # 64 x 64 image at (252, 172))
    if differs(6, 4, 120, 24) < 40:
        fail("no score text in the picture")
    if differs(252, 4, 316, 52) < 64 * 48 * 9 // 10:
        fail("no movie in the picture")
    if differs(252, 172, 316, 236) < 400:
        fail("no cube in the picture")
    print("coin game: %s; %d chirps, music without gaps" % (m.group(0), len(onsets)))


if __name__ == "__main__":
    main()
