#!/usr/bin/env python3
"""Writes an ICNS container whose entries are PNG images.

Usage: make-icns.py OUT.icns TYPE=FILE.png [TYPE=FILE.png ...]
TYPE is a four-character ICNS entry type such as ic07 (128x128) or ic08 (256x256).
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def entry(kind, data):
    if len(kind) != 4:
        sys.exit(f"entry type must have four characters: {kind!r}")
    if not data.startswith(PNG_SIGNATURE):
        sys.exit(f"entry {kind} is not a PNG file")
    return kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data


def main(out, pairs):
    body = b""
    for pair in pairs:
        kind, _, path = pair.partition("=")
        with open(path, "rb") as f:
            body += entry(kind, f.read())
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
