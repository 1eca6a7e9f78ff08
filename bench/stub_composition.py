#!/usr/bin/env python3
"""The stub's image, section by section and library by library.

    bench/stub_composition.py [IMAGE [MAP]]

IMAGE is the stub (default build/win32/src/sfxstub/sfxstub.exe), MAP the
linker's map of that link (default: sfxstub.map beside the image, which the
stub's link writes). Prints the image's sections as the PE headers give
them (raw bytes in the file), then the bytes that each part of the link
puts into each output section, summed from the map's input sections:
ours, Crypto++, the C++ library, the C runtime (mingw-w64 and libgcc),
zlib, the LZMA SDK, import stubs, and what the linker makes itself. Code
that link-time optimisation compiled at the link (the stub's libraries and
Crypto++, see src/sfxstub/CMakeLists.txt) is one object in the map and is
shown as "ours+Crypto++". The
largest objects follow. Reads only the two files; builds nothing.
"""
import collections
import os
import re
import struct
import sys

GROUPS = ["ours", "ours+Crypto++", "Crypto++", "C++ library", "C runtime", "zlib", "LZMA SDK",
          "imports", "linker", "resources"]


def group_of(origin):
    """The part of the link that an input file of the map belongs to."""
    if origin in ("dll stuff", "linker stubs") or not origin:
        return "linker"
    if origin.endswith(".res"):
        return "resources"
    if ".ltrans" in origin:
        # The code that link-time optimisation made from the LTO objects:
        # the stub's own libraries and Crypto++ together.
        return "ours+Crypto++"
    m = re.search(r"([^/]+\.a)\(", origin)
    archive = m.group(1) if m else ""
    if archive == "libcryptopp.a":
        return "Crypto++"
    if archive in ("libstdc++.a", "libsupc++.a"):
        return "C++ library"
    if archive == "libz.a":
        return "zlib"
    if "lzma" in archive:
        return "LZMA SDK"
    if archive.startswith("libsfx_") or not archive and "/CMakeFiles/" in origin:
        return "ours"
    if re.match(r"lib(kernel32|user32|gdi32|advapi32|comctl32|shell32|ole32|oleaut32|"
                r"ws2_32|bcrypt|winspool|comdlg32|uuid|version|shlwapi|ntdll)\.a$", archive):
        return "imports"
    # crt2u.o, crtbegin.o, libmingw32, libmingwex, libmsvcrt, libgcc, libgcc_eh,
    # libssp, libwinpthread, libmoldname and the like.
    return "C runtime"


def short_origin(origin):
    m = re.search(r"([^/]+\.a)\(([^)]*)\)", origin)
    if m:
        return f"{m.group(1)}({m.group(2)})"
    return os.path.basename(origin) or origin


def pe_sections(path):
    """[(name, raw size in the file, virtual size)] from the PE headers."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    sections = []
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        vsize, _, raw = struct.unpack_from("<III", data, entry + 8)
        sections.append((name, raw, vsize))
    return sections


INPUT = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.+)$")
WRAPPED_NAME = re.compile(r"^ (\.\S+|COMMON)$")
WRAPPED_REST = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.+)$")
FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
OUTPUT = re.compile(r"^(\.\S+)(?:\s+0x[0-9a-f]+\s+0x([0-9a-f]+))?")


def map_contributions(path):
    """{(output section, origin): bytes} from a GNU ld map."""
    sums = collections.Counter()
    section = None
    pending = None
    started = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not started:
                started = line.startswith("Linker script and memory map")
                continue
            m = OUTPUT.match(line)
            if m:
                section = m.group(1)
                pending = None
                continue
            if section is None:
                continue
            if pending is not None:
                m = WRAPPED_REST.match(line)
                pending = None
                if m:
                    sums[(section, m.group(3).strip())] += int(m.group(2), 16)
                    continue
            m = FILL.match(line)
            if m:
                sums[(section, "*fill*")] += int(m.group(2), 16)
                continue
            m = INPUT.match(line)
            if m and not m.group(1).startswith("0x"):
                sums[(section, m.group(4).strip())] += int(m.group(3), 16)
                continue
            if WRAPPED_NAME.match(line):
                pending = line.strip()
    return sums


def main(argv):
    image = argv[1] if len(argv) > 1 else "build/win32/src/sfxstub/sfxstub.exe"
    mapfile = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(image), "sfxstub.map")
    if not os.path.isfile(image):
        sys.exit(f"stub_composition: no image {image} (build the win32 preset's sfxstub)")
    if not os.path.isfile(mapfile):
        sys.exit(f"stub_composition: no link map {mapfile}")

    sections = pe_sections(image)
    size = os.path.getsize(image)
    rsrc = sum(raw for name, raw, _ in sections if name == ".rsrc")
    print(f"image {image}: {size:,} bytes; less .rsrc ({rsrc:,}): {size - rsrc:,} bytes "
          f"({(size - rsrc) / 1024:.1f} KiB)")
    print(f"{'section':<10}{'in file':>12}{'in memory':>12}")
    for name, raw, vsize in sections:
        print(f"{name:<10}{raw:>12,}{vsize:>12,}")
    headers = size - sum(raw for _, raw, _ in sections)
    print(f"{'(headers)':<10}{headers:>12,}")

    sums = map_contributions(mapfile)
    shown = [name for name, raw, _ in sections if raw and name != ".rsrc"]
    # PE section names are cut at 8 characters (.eh_fram).
    def column(section):
        for name in shown:
            if section[:8] == name[:8]:
                return name
        return None

    table = collections.defaultdict(collections.Counter)
    per_object = collections.Counter()
    for (section, origin), n in sums.items():
        col = column(section)
        if col is None:
            continue
        group = "linker" if origin == "*fill*" else group_of(origin)
        table[group][col] += n
        if origin != "*fill*":
            per_object[short_origin(origin)] += n

    print()
    print("bytes per part of the link and section (from the link map; .rsrc left out):")
    print(f"{'part':<14}" + "".join(f"{s:>10}" for s in shown) + f"{'total':>10}{'KiB':>8}")
    grand = collections.Counter()
    for group in GROUPS:
        row = table.get(group)
        if not row:
            continue
        total = sum(row.values())
        grand.update(row)
        print(f"{group:<14}" + "".join(f"{row[s]:>10,}" for s in shown) + f"{total:>10,}{total / 1024:>8.1f}")
    total = sum(grand.values())
    print(f"{'all':<14}" + "".join(f"{grand[s]:>10,}" for s in shown) + f"{total:>10,}{total / 1024:>8.1f}")

    print()
    print("largest objects (all sections but .rsrc):")
    for origin, n in per_object.most_common(20):
        if ".ltrans" in origin:
            origin = "(link-time optimised code: ours and Crypto++)"
        print(f"{n:>10,}  {origin}")


if __name__ == "__main__":
    main(sys.argv)
