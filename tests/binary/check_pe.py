#!/usr/bin/env python3
"""Checks the deliverables as Windows sees them: machine, DLL flags, the
export names, the import table (no C or C++ runtime DLL) and the entry point.

usage: check_pe.py WIN32_BIN WIN64_BIN
"""
import struct
import sys
from pathlib import Path

RUNTIME_DLLS = ("msvcr", "msvcp", "ucrt", "api-ms-win-crt", "libstdc++", "libgcc", "libwinpthread", "vcruntime")
IMAGE_FILE_DLL = 0x2000
MACHINE = {"i686": 0x14C, "x86_64": 0x8664}


class Pe:
    def __init__(self, path):
        self.data = Path(path).read_bytes()
        d = self.data
        assert d[:2] == b"MZ", f"{path}: no MZ header"
        self.pe = struct.unpack_from("<I", d, 0x3C)[0]
        assert d[self.pe:self.pe + 4] == b"PE\0\0", f"{path}: no PE signature"
        (self.machine, nsect, _, self.symtab, self.nsyms, optsize,
         self.characteristics) = struct.unpack_from("<HHIIIHH", d, self.pe + 4)
        opt = self.pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        self.entry = struct.unpack_from("<I", d, opt + 16)[0]
        ddir = opt + (96 if self.magic == 0x10B else 112)
        self.dirs = [struct.unpack_from("<II", d, ddir + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsect):
            s = opt + optsize + 40 * i
            name = d[s:s + 8].rstrip(b"\0").decode()
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((name, va, max(vsize, rawsize), rawptr))

    def off(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} in no section")

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode()

    def exports(self):
        rva, size = self.dirs[0]
        if not rva:
            return []
        o = self.off(rva)
        n_names = struct.unpack_from("<I", self.data, o + 24)[0]
        names = struct.unpack_from("<I", self.data, o + 32)[0]
        return [self.cstr(struct.unpack_from("<I", self.data, self.off(names) + 4 * i)[0]) for i in range(n_names)]

    def imports(self):
        rva, _ = self.dirs[1]
        dlls = []
        o = self.off(rva)
        while True:
            name_rva = struct.unpack_from("<I", self.data, o + 12)[0]
            if name_rva == 0:
                return dlls
            dlls.append(self.cstr(name_rva))
            o += 20

    def symbol(self, wanted):
        """The RVA of a COFF symbol, or None (the table is kept unless stripped)."""
        if not self.symtab:
            return None
        strtab = self.symtab + 18 * self.nsyms
        i = 0
        while i < self.nsyms:
            e = self.symtab + 18 * i
            raw = self.data[e:e + 8]
            if raw[:4] == b"\0\0\0\0":
                so = strtab + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[so:self.data.index(b"\0", so)].decode()
            else:
                name = raw.rstrip(b"\0").decode(errors="replace")
            value, section, _, _, aux = struct.unpack_from("<IhHBB", self.data, e + 8)
            if name == wanted and section > 0:
                return self.sections[section - 1][1] + value
            i += 1 + aux
        return None


# What each deliverable must look like. exports: the exact set of names.
DELIVERABLES = [
    dict(file="TORVIK32.dll", bin=0, arch="i686", exports={"main", "mainA", "mainW"},
         imports={"KALO.dll", "KERNEL32.dll", "MORAX.dll"}, entry_symbol="_DllMain@12"),
]


def check(deliverable, path, failures):
    pe = Pe(path)
    name = deliverable["file"]
    if pe.machine != MACHINE[deliverable["arch"]]:
        failures.append(f"{name}: machine {pe.machine:#x}")
    if not pe.characteristics & IMAGE_FILE_DLL:
        failures.append(f"{name}: not marked as a DLL")
    exports = set(pe.exports())
    if exports != deliverable["exports"]:
        failures.append(f"{name}: exports {sorted(exports)}, want {sorted(deliverable['exports'])}")
    if any("@" in e or e.startswith("_") for e in exports):
        failures.append(f"{name}: decorated export names {sorted(exports)}")
    imports = pe.imports()
    allowed = {i.lower() for i in deliverable["imports"]}
    for dll in imports:
        if dll.lower() not in allowed or any(r in dll.lower() for r in RUNTIME_DLLS):
            failures.append(f"{name}: imports {dll}")
    if "entry_symbol" in deliverable:
        want = pe.symbol(deliverable["entry_symbol"])
        if want is None or pe.entry != want:
            failures.append(f"{name}: entry point {pe.entry:#x} is not {deliverable['entry_symbol']} ({want})")
    if deliverable.get("no_entry") and pe.entry != 0:
        failures.append(f"{name}: has an entry point at {pe.entry:#x}")
    for offset, marker in deliverable.get("markers", []):
        if pe.data[offset:offset + len(marker)] != marker:
            failures.append(f"{name}: no marker {marker!r} at {offset:#x}")
    print(f"{name}: {pe.machine:#x}, exports {len(exports)}, imports {imports}")


def main():
    bins = sys.argv[1:3]
    failures = []
    for deliverable in DELIVERABLES:
        path = Path(bins[deliverable["bin"]]) / deliverable["file"]
        if not path.exists():
            failures.append(f"{path}: missing")
            continue
        check(deliverable, path, failures)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
