#!/usr/bin/env python3
"""Reads the PE header of the built stub and checks its protections.

    image_protections.py STUB.exe

A 32-bit GUI image that is large-address-aware (4 GiB on a 64-bit system),
relocatable with ASLR and DEP on, and built with the stack protector and
the fortified C library calls (the stub's own failure handlers of both, which
carry the messages looked for here, are linked in), and that imports at start
only libraries that the system always loads from its own folder (its "known"
libraries), never one that would be looked for in the folder the setup was
downloaded to first. Not advapi32 either, though it is a known library: what
it imports in turn is not (GCC's own stack guard set-up would import it).
"""
import struct
import sys

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
DLLCHAR_DYNAMIC_BASE = 0x0040
DLLCHAR_NX_COMPAT = 0x0100
SUBSYSTEM_WINDOWS_GUI = 2
BASE_RELOCATION_DIRECTORY = 5
IMPORT_DIRECTORY = 1
# Libraries the system maps from its own folder whatever the search order.
KNOWN_LIBRARIES = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll"}


def imported_libraries(data, pe, directories):
    """The names in the image's import directory, in lower case."""
    sections = []
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(count):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} in no section")

    rva = struct.unpack_from("<I", data, directories + 8 * IMPORT_DIRECTORY)[0]
    names = []
    at = offset(rva)
    while True:
        name_rva = struct.unpack_from("<I", data, at + 12)[0]
        if name_rva == 0:
            return names
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode("ascii").lower())
        at += 20


def main(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: no PE header")
    machine, _, _, _, _, _, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    subsystem, dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
    directories = optional + 96
    reloc_rva, reloc_size = struct.unpack_from("<II", data, directories + 8 * BASE_RELOCATION_DIRECTORY)

    checks = [
        ("32-bit x86 image", machine == IMAGE_FILE_MACHINE_I386 and magic == 0x10B),
        ("GUI subsystem", subsystem == SUBSYSTEM_WINDOWS_GUI),
        ("large-address-aware", characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE != 0),
        ("ASLR (dynamic base)", dll_characteristics & DLLCHAR_DYNAMIC_BASE != 0),
        ("relocations kept", characteristics & IMAGE_FILE_RELOCS_STRIPPED == 0
         and reloc_rva != 0 and reloc_size != 0),
        ("DEP (NX compatible)", dll_characteristics & DLLCHAR_NX_COMPAT != 0),
        ("stack protector linked", b"stack smashing detected" in data),
        ("fortified calls linked", b"buffer overflow detected" in data),
    ]
    imports = imported_libraries(data, pe, directories)
    unknown = sorted(set(imports) - KNOWN_LIBRARIES)
    checks.append((f"imports only known libraries ({', '.join(imports)})"
                   + (f": not {', '.join(unknown)}" if unknown else ""), not unknown))
    checks.append(("no advapi32 import", "advapi32.dll" not in imports))
    failed = 0
    for name, ok in checks:
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        failed += not ok
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: image_protections.py STUB.exe")
    sys.exit(main(sys.argv[1]))
