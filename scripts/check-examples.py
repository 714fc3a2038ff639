#!/usr/bin/env python3
"""Runs the examples of README.md and docs/*.md and compares their output.

An example is a fenced block marked `console`: each line that starts with
"$ " is a command, the lines after it (up to the next command or the end of
the block) are what it prints, standard output and standard error together.
In an expected line, "..." stands for any text; a line that is only "..."
stands for any number of lines. A command must exit with status 0, unless
its expected lines end with "[status N]", the status it must exit with. Each block runs in a new empty folder of its
own that holds links to the repository's `tools/`, `tests/`, `fuzz/` and
`docs/` folders and a `build/release` and `build/test` link to the build tree under
test, so examples write nothing into the repository.

usage: check-examples.py REPO_ROOT BUILD_TREE [FILE.md ...]
"""
import os
import re
import subprocess
import sys
import tempfile


def blocks(path):
    """Yields (first line number, [lines]) of each console block of a file."""
    inside = False
    start = 0
    lines = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not inside and line.strip() == "```console":
                inside, start, lines = True, number + 1, []
            elif inside and line.strip() == "```":
                inside = False
                yield start, lines
            elif inside:
                lines.append(line)


def matches(expected, actual):
    """Matches expected lines (with "..." wildcards) against actual ones."""
    if not expected:
        return not actual
    head = expected[0]
    if head == "...":
        return any(matches(expected[1:], actual[i:]) for i in range(len(actual) + 1))
    if not actual:
        return False
    pattern = ".*".join(re.escape(part) for part in head.split("..."))
    return re.fullmatch(pattern, actual[0]) is not None and matches(expected[1:], actual[1:])


def run_block(repo, tree, lines):
    """Runs one block; returns a list of failure texts."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    failures = []
    with tempfile.TemporaryDirectory(prefix="qgx-example.") as work:
        for name in ("tools", "tests", "fuzz", "docs"):
            os.symlink(os.path.join(repo, name), os.path.join(work, name))
        os.mkdir(os.path.join(work, "build"))
        for name in ("release", "test"):
            os.symlink(tree, os.path.join(work, "build", name))
        env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8", QGX_DIALOG_BACKEND="terminal")
        # The examples are written for the release tree; in a sanitizer tree
        # the leak checker's list of expected system-library leaks (font and
        # GUI caches) is not part of what a program prints.
        env["LSAN_OPTIONS"] = "print_suppressions=0:" + env.get("LSAN_OPTIONS", "")
        env.pop("DISPLAY", None)
        env["XDG_STATE_HOME"] = os.path.join(work, ".state")
        env["QGX_REGISTRY_DIR"] = os.path.join(work, ".registry")
        for command, expected in steps:
            done = subprocess.run(["bash", "-c", command], cwd=work, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=120)
            actual = done.stdout.decode("utf-8", "replace").split("\n")
            if actual and actual[-1] == "":
                actual.pop()
            status = 0
            marker = re.fullmatch(r"\[status (\d+)\]", expected[-1]) if expected else None
            if marker:
                status = int(marker.group(1))
                expected = expected[:-1]
            if done.returncode != status or not matches(expected, actual):
                failures.append("$ %s\nexpected:\n%s\nprinted (status %d):\n%s" % (
                    command, "\n".join(expected), done.returncode, "\n".join(actual)))
    return failures


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().split("\n")[-1], file=sys.stderr)
        return 2
    repo = os.path.abspath(sys.argv[1])
    tree = os.path.abspath(sys.argv[2])
    files = sys.argv[3:] or [os.path.join(repo, "README.md")] + sorted(
        os.path.join(repo, "docs", f) for f in os.listdir(os.path.join(repo, "docs"))
        if f.endswith(".md"))
    count = 0
    failed = 0
    for path in files:
        for start, lines in blocks(path):
            count += 1
            for failure in run_block(repo, tree, lines):
                failed += 1
                print("%s:%d:\n%s\n" % (os.path.relpath(path, repo), start, failure))
    print("%d examples checked, %d commands differ" % (count, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
