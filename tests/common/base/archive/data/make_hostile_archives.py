#!/usr/bin/env python3
"""Makes the two hostile archives that the reader must refuse as damaged.

    python3 make_hostile_archives.py [FOLDER]   (default: this script's folder)

shared_folders.orvix   60 levels; every level lists two folders "a" and "b"
                       whose entries point at one and the same record, the
                       next level. Walked naively: 2^60 folders from 7 KB.
shared_file_record.orvix
                       500 stored file entries, every one pointing at one
                       4 KiB record: 2 MB of files from a 27 KB archive.

Both files are also seeds of the archive_directory fuzz target.
"""
import os
import struct
import sys

HEADER = b"Zavra\x1a\x00\x00" + struct.pack("<II", 0x02000400, 0)
HEADER += b"Orvix-Archive file".ljust(48, b"\x00")
assert len(HEADER) == 64

UTF8_NAME = 0x01000000
DIRECTORY = 0x10
ARCHIVE = 0x20
STAMP = bytes([5, 4, 3, 2, 14, 7]) + struct.pack("<H", 2010)


def record(tag, body):
    return tag + struct.pack("<Q", len(body)) + body


def entry(name, size, attributes, offset):
    raw = name.encode() + b"\x00"
    return (struct.pack("<QIIQ", size, attributes | UTF8_NAME, 0, offset) + STAMP +
            struct.pack("<I", 0) + struct.pack("<I", len(raw)) + raw)


def listing(entries):
    return record(b"DirEntry", struct.pack("<I", len(entries)) + b"".join(entries))


def shared_folders(levels=60):
    # Innermost level: an empty listing.
    body = listing([])
    for _ in range(levels):
        # The listing's length does not depend on the offset, so the record
        # of the next level lies right after it.
        size = len(listing([entry(n, 0, DIRECTORY, 0) for n in "ab"]))
        body = listing([entry(n, 0, DIRECTORY, size) for n in "ab"]) + record(b"filedata", body)
    return HEADER + body


def shared_file_record(count=500, size=4096):
    names = ["f%03d" % i for i in range(count)]
    length = len(listing([entry(n, size, ARCHIVE, 0) for n in names]))
    data = bytes((i * 7 + 1) & 0xFF for i in range(size))
    return HEADER + listing([entry(n, size, ARCHIVE, length) for n in names]) + record(
        b"filedata", data)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, data in (("shared_folders.orvix", shared_folders()),
                       ("shared_file_record.orvix", shared_file_record())):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
