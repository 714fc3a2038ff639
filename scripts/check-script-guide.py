#!/usr/bin/env python3
"""Runs the examples of docs/script-guide.md and checks the guide against them.

Each example is a script docs/examples/script-guide/NAME.od with the text it
prints (standard output and standard error together) in NAME.out; a last
line "[status N]" is the exit status it must end with (0 without one). Each
runs through the script runner twice, interpreted and with --compile, from
its own folder, and both runs must print exactly that text.

In the guide, a line "<!-- example: NAME.od -->" comes before two fenced
blocks: the script (byte for byte, a byte-order mark left out) and the text
it prints. Every example file is shown once, and every marker names a file.

The guide's table of messages (the rows under the heading "## Messages"
whose first cell is code) shows each message as the runner prints it, with
the names the runtime fills in written in capitals (NAME, CLASS, FILE, OP,
N); each piece between them must occur as it is in the runtime's sources.

usage: check-script-guide.py REPO_ROOT ONDREL_RUN
"""
import os
import re
import subprocess
import sys

BOM = b"\xef\xbb\xbf"
PLACEHOLDER = re.compile(r"\b(?:NAME|CLASS|FILE|OP|N)\b")


def run_example(runner, folder, name, compiled):
    """The text one run prints, with "[status N]" added when N is not 0."""
    command = [runner] + (["--compile"] if compiled else []) + [name]
    env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    env["LSAN_OPTIONS"] = "print_suppressions=0:" + env.get("LSAN_OPTIONS", "")
    done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    text = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0:
        if text and not text.endswith("\n"):
            text += "\n"
        text += "[status %d]\n" % done.returncode
    return text


def guide_examples(path):
    """{name: (script text, output text)} of the guide's marked examples."""
    examples = {}
    errors = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        marker = re.fullmatch(r"<!-- example: (\S+) -->", lines[i].strip())
        i += 1
        if not marker:
            continue
        blocks = []
        while len(blocks) < 2 and i < len(lines):
            if lines[i].startswith("```"):
                body = []
                i += 1
                while i < len(lines) and not lines[i].startswith("```"):
                    body.append(lines[i])
                    i += 1
                blocks.append("\n".join(body) + "\n")
            i += 1
        name = marker.group(1)
        if len(blocks) != 2:
            errors.append("%s: the marker wants two fenced blocks after it" % name)
        elif name in examples:
            errors.append("%s: shown twice" % name)
        else:
            examples[name] = tuple(blocks)
    return examples, errors


def message_rows(path):
    """The code of the first cell of each row of the messages table."""
    rows = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                inside = line.strip() == "## Messages"
                continue
            if inside:
                cell = re.match(r"\|\s*`([^`]+)`", line)
                if cell:
                    rows.append(cell.group(1))
    return rows


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().split("\n")[-1], file=sys.stderr)
        return 2
    repo = os.path.abspath(sys.argv[1])
    runner = os.path.abspath(sys.argv[2])
    folder = os.path.join(repo, "docs", "examples", "script-guide")
    guide = os.path.join(repo, "docs", "script-guide.md")
    failures = []
    examples, errors = guide_examples(guide)
    failures += errors
    names = sorted(f for f in os.listdir(folder) if f.endswith(".od"))
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            script = f.read()
        if script.startswith(BOM):
            script = script[len(BOM):]
        script = script.decode("utf-8")
        out_path = os.path.join(folder, name[:-3] + ".out")
        if not os.path.exists(out_path):
            failures.append("%s: no %s" % (name, os.path.basename(out_path)))
            continue
        with open(out_path, encoding="utf-8") as f:
            expected = f.read()
        for compiled in (False, True):
            printed = run_example(runner, folder, name, compiled)
            if printed != expected:
                failures.append("%s%s:\nexpected:\n%sprinted:\n%s" % (
                    name, " (--compile)" if compiled else "", expected, printed))
        shown = examples.pop(name, None)
        if shown is None:
            failures.append("%s: not shown in the guide" % name)
            continue
        if shown[0] != script:
            failures.append("%s: the guide shows another script" % name)
        if shown[1] != expected:
            failures.append("%s: the guide shows another output:\n%s" % (name, shown[1]))
    for name in examples:
        failures.append("%s: the guide shows it, but there is no such file" % name)

    sources = []
    for part in ("script", "script_classes", "script_engine_classes"):
        for root, _, files in os.walk(os.path.join(repo, "Source", "common", part)):
            for f in files:
                if f.endswith((".cpp", ".h")):
                    with open(os.path.join(root, f), encoding="utf-8") as source:
                        sources.append(source.read())
    text = "\n".join(sources)
    rows = message_rows(guide)
    if not rows:
        failures.append("the guide has no table of messages")
    for row in rows:
        for piece in PLACEHOLDER.split(row):
            piece = piece.strip()
            if piece and piece not in text:
                failures.append("message %r: %r is not in the runtime's sources" % (row, piece))

    for failure in failures:
        print(failure)
    print("%d examples run, %d messages checked, %d differences" % (
        len(names), len(rows), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
