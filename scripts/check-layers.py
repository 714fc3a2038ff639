#!/usr/bin/env python3
"""Checks that every source includes only headers of the libraries it links.

usage: check-layers.py SOURCE_ROOT LAYER_MAP

LAYER_MAP is the file that the build writes at configure time
(build/<tree>/qgx_layer_map.txt): for each library, module and program, the
targets it links (directly or through another) and its sources. A header
under Source/ belongs to the library that compiles its .cpp of the same name,
else to the library that compiles most sources of its folder (or of the
nearest folder above with sources). Every "#include" (quoted or in angle
brackets) of a header under Source/ from a source or a Source/ header must name a header of the
includer's own library or of a library it links. Prints each include that
does not, and exits 1 if there is any.
"""

import collections
import fnmatch
import os
import re
import sys

# Includes that cross the layers on purpose, with why.
ALLOWED = [
    # The platform layer's back-end modules (libqgx_platform_gl.so, ...) are
    # loaded at run time: they and qgx_platform share the back-end interfaces
    # and entry-point tables of Source/platform/ without linking each other.
    ("qgx_platform_*", "Source/platform/*"),
    ("qgx_platform", "Source/platform/*/*_module.h"),
    # The menu drawer uses the font service's types; the service is compiled
    # into qgx_image (so that other programs load no FreeType) and registers
    # its functions from above.
    ("qgx_platform", "Source/platform/gfx/font_service.h"),
    # Test plug-ins are loaded into the test program, which has the VM.
    ("qgx_*test_plugin*", "Source/*"),
    # The write helper speaks the protocol of the privileged write client;
    # the header is the protocol's records alone.
    ("qgx-write-helper", "Source/common/environment/mgl_privilege_write_protocol.h"),
]

# Both forms: "common/x.h" and <common/x.h>, which also compiles because
# Source/ is on the include path.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
HEADER_SUFFIXES = (".h", ".hpp", ".inl")


def read_map(path):
    targets = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "target":
                current = {"links": set(), "sources": []}
                targets[rest] = current
            elif kind == "links":
                current["links"].update(rest.split())
            elif kind == "source":
                current["sources"].append(os.path.normpath(rest))
    return targets


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = os.path.realpath(argv[1])
    source_root = os.path.join(root, "Source")
    targets = read_map(argv[2])

    compiled_by = collections.defaultdict(set)  # source path -> targets
    for name, target in targets.items():
        for path in target["sources"]:
            if path.startswith(root + os.sep):
                compiled_by[path].add(name)

    # Owners of a folder: the target(s) compiling most of its sources.
    per_folder = collections.defaultdict(collections.Counter)
    for path, names in compiled_by.items():
        if path.startswith(source_root + os.sep):
            for name in names:
                per_folder[os.path.dirname(path)][name] += 1

    def folder_owners(folder):
        while folder.startswith(source_root):
            counts = per_folder.get(folder)
            if counts:
                best = max(counts.values())
                return {n for n, c in counts.items() if c == best}
            folder = os.path.dirname(folder)
        return set()

    def owners(path):
        stem, _ = os.path.splitext(path)
        for suffix in (".cpp", ".cc", ".c"):
            if stem + suffix in compiled_by:
                return compiled_by[stem + suffix]
        return folder_owners(os.path.dirname(path))

    search_roots = [source_root] + [os.path.join(root, d) for d in ("tests", "bench", "fuzz")]

    def resolve(includer, name):
        for base in [source_root, os.path.dirname(includer)] + search_roots[1:]:
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                return candidate
        return None

    def allowed(includer_target, header):
        relative = os.path.relpath(header, root)
        return any(fnmatch.fnmatchcase(includer_target, t) and fnmatch.fnmatchcase(relative, h)
                   for t, h in ALLOWED)

    # Who includes: every compiled source of the repository with the targets
    # that compile it, and every header under Source/ with its owners.
    includers = dict(compiled_by)
    for folder, _, files in os.walk(source_root):
        for file in files:
            if file.endswith(HEADER_SUFFIXES):
                path = os.path.join(folder, file)
                includers.setdefault(path, owners(path))

    problems = []
    checked = 0
    for includer, names in sorted(includers.items()):
        if not names:
            continue
        try:
            with open(includer, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for match in INCLUDE.finditer(text):
            header = resolve(includer, match.group(1) or match.group(2))
            if header is None or not header.startswith(source_root + os.sep):
                continue
            header_owners = owners(header)
            if not header_owners:
                continue
            checked += 1
            for name in sorted(names):
                reach = targets[name]["links"] | {name}
                if header_owners & reach or allowed(name, header):
                    continue
                line = text.count("\n", 0, match.start()) + 1
                problems.append("%s:%d: %s includes %s (%s), which it does not link" %
                                (os.path.relpath(includer, root), line, name,
                                 os.path.relpath(header, root), ", ".join(sorted(header_owners))))
    if checked == 0:
        print("no include of an engine header was found: is %s the build's layer map?" % argv[2])
        return 1
    for problem in problems:
        print(problem)
    print("%d includes of engine headers checked in %d files, %d outside the includer's layers" %
          (checked, len(includers), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
