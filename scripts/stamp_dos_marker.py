#!/usr/bin/env python3
"""Writes a marker into the MS-DOS stub text of a PE file, over the same
number of stub bytes: stamp_dos_marker.py FILE OFFSET TEXT.

The stub must be there (an 'MZ' file whose PE header starts after the
marker's end), so a layout change fails the build instead of damaging it."""
import struct
import sys


def main():
    path, offset, text = sys.argv[1], int(sys.argv[2], 0), sys.argv[3].encode("ascii")
    with open(path, "r+b") as f:
        head = bytearray(f.read(0x200))
        if head[:2] != b"MZ":
            sys.exit(f"{path}: not an MZ file")
        pe_offset = struct.unpack_from("<I", head, 0x3C)[0]
        if offset + len(text) > pe_offset:
            sys.exit(f"{path}: marker would reach the PE header at {pe_offset:#x}")
        f.seek(offset)
        f.write(text)


if __name__ == "__main__":
    main()
