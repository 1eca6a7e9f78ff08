#!/usr/bin/env python3
"""Writes the stub's icon: a 32x32, 32-bit icon of a box with a down arrow.

Drawn here so that no binary artwork lives in the repository; a vendor
replaces it with SFX_ICON.
"""
import struct
import sys

SIZE = 32


def pixel(x, y):
    # y counts from the top.
    inside_box = 4 <= x < 28 and 12 <= y < 28
    border = inside_box and (x in (4, 27) or y in (12, 27))
    arrow_shaft = 14 <= x < 18 and 2 <= y < 16
    arrow_head = 16 <= y < 22 and abs(x - 15.5) < (22 - y)
    if arrow_shaft or arrow_head:
        return (0x20, 0x90, 0x30, 0xFF)      # green arrow (BGRA)
    if border:
        return (0x40, 0x40, 0x40, 0xFF)
    if inside_box:
        return (0xC0, 0x80, 0x30, 0xFF)      # blue box
    return (0, 0, 0, 0)


def main(path):
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in reversed(range(SIZE)):
        for x in range(SIZE):
            pixels += bytes(pixel(x, y))
    mask = bytes(SIZE * SIZE // 8)             # alpha decides; AND mask all zero
    image = header + bytes(pixels) + mask
    icon = struct.pack("<HHH", 0, 1, 1)
    icon += struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as out:
        out.write(icon + image)


if __name__ == "__main__":
    main(sys.argv[1])
