#!/usr/bin/env python3
"""Writes one build's part of the CMake package (sfxstub-native.cmake or
sfxstub-win32.cmake): where its programs lie under the install prefix, the
version, and the fingerprints of the four public keys the build's key table
holds, in the form `sfxpack --version` prints them (SHA256: and the digest
of the key's DER form)."""
import argparse
import base64
import hashlib
import os
import sys


def fingerprint(path):
    with open(path, encoding="ascii") as pem:
        lines = [line.strip() for line in pem]
    try:
        begin = lines.index("-----BEGIN PUBLIC KEY-----")
        end = lines.index("-----END PUBLIC KEY-----", begin)
    except ValueError:
        sys.exit(f"package_part.py: {path} holds no PUBLIC KEY block")
    der = base64.b64decode("".join(lines[begin + 1:end]))
    return "SHA256:" + hashlib.sha256(der).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--kind", choices=["native", "win32"], required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--stub", default="")
    parser.add_argument("--require-signature", default="0")
    parser.add_argument("keys", nargs=4)
    args = parser.parse_args()
    prints = ";".join(fingerprint(key) for key in args.keys)
    kind = args.kind
    text = [
        f"# The {kind} build's part of the sfxstub package, written by its build.",
        f'set(_sfxstub_{kind}_version "{args.version}")',
        f'set(_sfxstub_{kind}_keys "{prints}")',
        f'set(_sfxstub_{kind}_tool "{args.tool}")',
    ]
    if kind == "win32":
        text.append(f'set(_sfxstub_{kind}_stub "{args.stub}")')
        text.append(f"set(_sfxstub_{kind}_requires_signature {'ON' if args.require_signature == '1' else 'OFF'})")
    content = "\n".join(text) + "\n"
    old = None
    if os.path.exists(args.output):
        with open(args.output, encoding="utf-8") as f:
            old = f.read()
    if old != content:
        os.makedirs(os.path.dirname(args.output), exist_ok=True)
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(content)


if __name__ == "__main__":
    main()
