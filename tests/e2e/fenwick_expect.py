#!/usr/bin/env python3
"""Checks the flash after a full update, independently of the library:
fenwick_expect.py BEFORE.bin CAPSULE.cap AFTER.bin

The update writes every region but ME, FV_EVENT_LOG, IGD and FV_BACKUP; of
FV_BACKUP only the SICF store, merged (the running store's header and its
non-SICF records in order, then the capsule's SICF record, 0xFF after); the
running board's BSA_ payload is carried into FV_US_MAIN, whose volume
signature must be "_FVH"."""
import struct
import sys

REGIONS = [("ME", 0x0000000, 0x800000), ("NVRAM", 0x0800000, 0x030000),
           ("NVRAM_BACKUP", 0x0830000, 0x030000), ("FV_BACKUP", 0x0860000, 0x010000),
           ("FV_EVENT_LOG", 0x0870000, 0x010000), ("IGD", 0x0880000, 0x010000),
           ("FV_DATA", 0x0890000, 0x200000), ("FV_US_MAIN", 0x0A90000, 0x040000),
           ("FV_MAIN", 0x0AD0000, 0x9F0000), ("FV_US_MR_ROM", 0x14C0000, 0x010000),
           ("FV_BB_AFTER_MEMORY_WRAPPER", 0x14D0000, 0x0C0000), ("FV_FSP_S", 0x1590000, 0x080000),
           ("FV_FSP_M", 0x1610000, 0x0E0000), ("FV_FSP_T", 0x16F0000, 0x010000),
           ("FV_BB", 0x1700000, 0x100000)]
STORE, STORE_SIZE, SICF = 0x864000, 0x4000, b"SICF"


def records(store):
    at = 8
    while at + 8 <= STORE_SIZE:
        tag, n = store[at:at + 4], struct.unpack_from("<I", store, at + 4)[0]
        if tag == b"\xff\xff\xff\xff":
            return
        size = 8 + ((n + 3) & ~3)
        if at + size > STORE_SIZE:
            return
        yield tag, store[at:at + size]
        at += size


def bsa(region):
    i = region.find(b"BSA_")
    n = struct.unpack_from("<I", region, i + 4)[0]
    return i, n


def main():
    before = open(sys.argv[1], "rb").read()
    capsule = open(sys.argv[2], "rb").read()
    after = open(sys.argv[3], "rb").read()
    image = bytearray(capsule[0x1000:])
    errors = []
    # BSA_ payload of the running board.
    us = 0x0A90000
    bi, bn = bsa(before[us:us + 0x40000])
    ii, iN = bsa(image[us:us + 0x40000])
    if bn == iN:
        image[us + ii + 8:us + ii + 8 + bn] = before[us + bi + 8:us + bi + 8 + bn]
    # Merged SICF store.
    old, new = before[STORE:STORE + STORE_SIZE], image[STORE:STORE + STORE_SIZE]
    merged = bytearray(old[:8])
    for tag, rec in records(old):
        if tag != SICF:
            merged += rec
    merged += next(rec for tag, rec in records(new) if tag == SICF)
    merged += b"\xff" * (STORE_SIZE - len(merged))
    for name, off, size in REGIONS:
        want = bytes(image[off:off + size])
        if name in ("ME", "FV_EVENT_LOG", "IGD"):
            want = before[off:off + size]
        if name == "FV_BACKUP":
            want = before[off:STORE] + bytes(merged) + before[STORE + STORE_SIZE:off + size]
        if after[off:off + size] != want:
            errors.append(f"{name} differs from the expected contents")
    if after[us + 40:us + 44] != b"_FVH":
        errors.append("FV_US_MAIN signature is not _FVH")
    if after[us + bi + 8:us + bi + 8 + bn] != before[us + bi + 8:us + bi + 8 + bn]:
        errors.append("BSA_ payload not carried over")
    for e in errors:
        print(e)
    print("flash after update: " + ("FAILED" if errors else "as expected"))
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
