#!/usr/bin/env python3
"""Lists the resources of the test executables with pefile: one line per
resource, 'file type name language file-offset size'. With --write the list
replaces pe_fixtures.txt; without, it must equal pe_fixtures.txt (the test
command runs it that way, so the offsets the reader's tests expect are the
ones pefile finds)."""
import os
import sys

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ["named_x64.exe", "named_x86.exe", "numeric_x64.exe", "numeric_x86.exe"]


def label(entry):
    return str(entry.name) if entry.name is not None else "#%d" % entry.id


def describe(path):
    pe = pefile.PE(path, fast_load=False)
    bits = "64" if pe.OPTIONAL_HEADER.Magic == 0x20B else "32"
    lines = []
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name_entry in type_entry.directory.entries:
            for language in name_entry.directory.entries:
                data = language.data.struct
                offset = pe.get_offset_from_rva(data.OffsetToData)
                lines.append("%s %s %s %s %d %d %d" % (os.path.basename(path), bits,
                             label(type_entry), label(name_entry), language.id, offset, data.Size))
    return lines


def main():
    lines = []
    for name in FILES:
        lines.extend(describe(os.path.join(HERE, name)))
    text = "\n".join(lines) + "\n"
    target = os.path.join(HERE, "pe_fixtures.txt")
    if "--write" in sys.argv:
        with open(target, "w") as out:
            out.write(text)
        return 0
    with open(target) as recorded:
        if recorded.read() != text:
            sys.stderr.write("pe_fixtures.txt differs from what pefile reports:\n" + text)
            return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
