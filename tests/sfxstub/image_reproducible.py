#!/usr/bin/env python3
"""Checks what makes the built stub the same from every build of the same sources.

    image_reproducible.py STUB.exe FOLDER...

- No FOLDER (the source, build and cache folders of the build) appears in
  the image, in any of the forms a path takes in a Windows program (UTF-8
  or UTF-16, forward or back slashes, with or without Wine's drive Z:).
- The image's PE time stamp is SOURCE_DATE_EPOCH when that is set (the
  build itself also refuses a stub with another stamp, cmake/ImageDigest.cmake).
- STUB.exe.sha256, written by the build, holds the image's SHA-256.
"""
import hashlib
import os
import struct
import sys


def path_forms(folder):
    folder = os.path.realpath(folder).rstrip("/")
    texts = {folder, folder.replace("/", "\\"), "Z:" + folder.replace("/", "\\")}
    forms = set()
    for text in texts:
        forms.add(text.encode("utf-8"))
        forms.add(text.encode("utf-16-le"))
    return forms


def main(argv):
    image_path, folders = argv[1], argv[2:]
    data = open(image_path, "rb").read()
    failures = []

    for folder in folders:
        for form in sorted(path_forms(folder)):
            at = data.find(form)
            if at >= 0:
                failures.append(f"the folder {folder} appears at offset {at:#x} ({form[:40]!r}...)")

    pe = struct.unpack_from("<I", data, 0x3C)[0]
    stamp = struct.unpack_from("<I", data, pe + 8)[0]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None and stamp != int(epoch):
        failures.append(f"PE time stamp {stamp}, SOURCE_DATE_EPOCH {epoch}")

    digest = hashlib.sha256(data).hexdigest()
    expected = f"{digest}  {os.path.basename(image_path)}\n"
    try:
        written = open(image_path + ".sha256").read()
    except OSError as error:
        written = f"({error})"
    if written != expected:
        failures.append(f"{image_path}.sha256 holds {written!r}, the image's digest is {digest}")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"ok: no build folder in the image, time stamp {stamp}, SHA-256 {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
