#!/usr/bin/env python3
"""Checks a built FENWICK32.dll / FENWICK64.dll as a loader would see it:
the four functions in code and the seventeen data exports in data, all
undecorated; no entry point; the DOS-stub marker at 0x50; imports from
KALO.dll and KERNEL32.dll only.  Usage: fenwick_binary_check.py DLL 32|64"""
import struct
import sys

FUNCTIONS = {"QELM_check_bios_sw_version", "QELM_get_bios_image", "QELM_check_bios_image",
             "QELM_update_bios_firmware"}
DATA = {"QELM_mb", "QELM_customer", "QELM_major_version", "QELM_minor_version",
        "QELM_flash_size", "QELM_date", "QELM_caller_id", "QELM_Model_String",
        "QELM_systemflag", "QELM_pmbase", "QELM_A_S5_Pkg", "QELM_logo", "QELM_product",
        "QELM_boot_block_version", "QELM_hardware_compatible_version", "QELM_block_count",
        "QELM_message"}
MARKER = {"32": b"$QELMFIRM$", "64": b"$64QELMFIRM$"}
MACHINE = {"32": 0x14C, "64": 0x8664}
SCN_CODE, SCN_EXECUTE = 0x20, 0x20000000


class Pe:
    def __init__(self, blob):
        self.blob = blob
        pe = struct.unpack_from("<I", blob, 0x3C)[0]
        if blob[pe:pe + 4] != b"PE\0\0":
            raise SystemExit("no PE signature")
        self.machine, nsect, _, _, _, optsize, self.characteristics = struct.unpack_from(
            "<HHIIIHH", blob, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", blob, opt)[0]
        self.entry = struct.unpack_from("<I", blob, opt + 16)[0]
        dirs = opt + (96 if magic == 0x10B else 112)
        self.dirs = [struct.unpack_from("<II", blob, dirs + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsect):
            s = opt + optsize + 40 * i
            name = blob[s:s + 8].rstrip(b"\0").decode()
            vsize, va, rsize, raw = struct.unpack_from("<IIII", blob, s + 8)
            flags = struct.unpack_from("<I", blob, s + 36)[0]
            self.sections.append((name, va, max(vsize, rsize), raw, flags))

    def section_of(self, rva):
        for sec in self.sections:
            if sec[1] <= rva < sec[1] + sec[2]:
                return sec
        raise SystemExit(f"RVA {rva:#x} in no section")

    def off(self, rva):
        sec = self.section_of(rva)
        return sec[3] + rva - sec[1]

    def cstr(self, rva):
        o = self.off(rva)
        return self.blob[o:self.blob.index(b"\0", o)].decode()

    def exports(self):
        rva, _ = self.dirs[0]
        o = self.off(rva)
        nfuncs, nnames, funcs, names, ords = struct.unpack_from("<IIIII", self.blob, o + 20)
        out = {}
        for i in range(nnames):
            name = self.cstr(struct.unpack_from("<I", self.blob, self.off(names) + 4 * i)[0])
            ordinal = struct.unpack_from("<H", self.blob, self.off(ords) + 2 * i)[0]
            out[name] = struct.unpack_from("<I", self.blob, self.off(funcs) + 4 * ordinal)[0]
        return out, nfuncs

    def imports(self):
        rva, _ = self.dirs[1]
        o, dlls = self.off(rva), []
        while True:
            name_rva = struct.unpack_from("<I", self.blob, o + 12)[0]
            if name_rva == 0:
                return dlls
            dlls.append(self.cstr(name_rva))
            o += 20


def main():
    path, bits = sys.argv[1], sys.argv[2]
    blob = open(path, "rb").read()
    pe, errors = Pe(blob), []
    if pe.machine != MACHINE[bits]:
        errors.append(f"machine {pe.machine:#x}")
    if not pe.characteristics & 0x2000:
        errors.append("not a DLL")
    if pe.entry != 0:
        errors.append(f"entry point at {pe.entry:#x}")
    marker = MARKER[bits]
    if blob[0x50:0x50 + len(marker)] != marker:
        errors.append(f"marker at 0x50 is {blob[0x50:0x50 + len(marker)]!r}")
    exports, count = pe.exports()
    if set(exports) != FUNCTIONS | DATA or count != len(FUNCTIONS | DATA):
        errors.append(f"exports {sorted(exports)} ({count} entries)")
    for name, rva in exports.items():
        flags = pe.section_of(rva)[4]
        is_code = bool(flags & (SCN_CODE | SCN_EXECUTE))
        if (name in FUNCTIONS) != is_code:
            errors.append(f"{name} lies in {pe.section_of(rva)[0]}")
    imports = sorted(d.upper() for d in pe.imports())
    if imports != ["KALO.DLL", "KERNEL32.DLL"]:
        errors.append(f"imports {imports}")
    # Initial values of a few data exports, read from the file.
    def data(name, n):
        return blob[pe.off(exports[name]):pe.off(exports[name]) + n]
    if "QELM_mb" in exports and data("QELM_mb", 20) != b"KORAL-X100-EDGE-M2\0\0":
        errors.append("QELM_mb initial value")
    if "QELM_caller_id" in exports and data("QELM_caller_id", 4) != b"\xff\xff\xff\xff":
        errors.append("QELM_caller_id initial value")
    if "QELM_flash_size" in exports and data("QELM_flash_size", 4) != struct.pack("<I", 0x1800000):
        errors.append("QELM_flash_size initial value")
    for e in errors:
        print(f"{path}: {e}")
    print(f"binary check {path}: {'FAILED' if errors else 'ok'}")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
