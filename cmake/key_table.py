#!/usr/bin/env python3
"""Checks the four DSA public keys of the stub and writes its key table.

    key_table.py --output key_table.cpp slot0.pem slot1.pem slot2.pem slot3.pem

Each file holds one DSA public key as SubjectPublicKeyInfo in PEM form
("-----BEGIN PUBLIC KEY-----"), as `openssl pkey -pubout` writes it. A key
slot takes p of 1024 bits, q of 160 bits, and g and y below p; the table
stores p, g and y in 128 bytes and q in 20, each with a nonzero leading
byte. Any key that does not fit ends the script with a one-line message
naming the slot, the file and the reason, and exit status 1 (which fails
the build step that runs it).

Only the Python standard library is used. The module also serves
make_dsa_keys.py, which checks the keys it makes with `check_key`.
"""

import argparse
import base64
import os
import re
import sys

DSA_OID = bytes.fromhex("2a8648ce380401")  # 1.2.840.10040.4.1
P_BYTES, Q_BYTES = 128, 20
SLOT_COUNT = 4

MAKE_HINT = ("Make a fitting key pair with: openssl genpkey -genparam -algorithm DSA "
             "-pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 -out params.pem; "
             "openssl genpkey -paramfile params.pem -out private.pem; "
             "openssl pkey -in private.pem -pubout -out public.pem")


class KeyProblem(Exception):
    """A key that cannot go into a slot; the text says why."""


class KeyShapeProblem(KeyProblem):
    """A DSA key of the wrong sizes or values: another key pair is needed."""


def der_item(data, pos, tag):
    """Reads one DER item with the given tag at pos; returns (content, next)."""
    if pos + 2 > len(data):
        raise KeyProblem("truncated DER data")
    if data[pos] != tag:
        raise KeyProblem("unexpected DER tag 0x%02X where 0x%02X belongs" % (data[pos], tag))
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise KeyProblem("bad DER length")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise KeyProblem("truncated DER data")
    return data[pos:pos + length], pos + length


def der_integer(data, pos):
    content, pos = der_item(data, pos, 0x02)
    if not content or content[0] & 0x80:
        raise KeyProblem("negative or empty DER INTEGER")
    return int.from_bytes(content, "big"), pos


def pem_body(text):
    """Returns the DER bytes of the one PUBLIC KEY block in `text`."""
    labels = re.findall(r"-----BEGIN ([A-Z0-9 ]+)-----", text)
    if "PUBLIC KEY" not in labels:
        if any("PRIVATE" in label for label in labels):
            raise KeyProblem("this is a private key; pass its public half "
                             "(openssl pkey -in private.pem -pubout -out public.pem)")
        if labels:
            raise KeyProblem("PEM block '%s' is not a public key (SubjectPublicKeyInfo, "
                             "'BEGIN PUBLIC KEY')" % labels[0])
        raise KeyProblem("no PEM block 'BEGIN PUBLIC KEY' found")
    match = re.search(r"-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", text, re.S)
    if not match:
        raise KeyProblem("PEM block 'PUBLIC KEY' has no end line")
    try:
        return base64.b64decode("".join(match.group(1).split()), validate=True)
    except ValueError as err:
        raise KeyProblem("bad base64 in the PEM block: %s" % err)


def parse_public_key(der):
    """SubjectPublicKeyInfo of a DSA key -> (p, q, g, y)."""
    spki, _ = der_item(der, 0, 0x30)
    algorithm, pos = der_item(spki, 0, 0x30)
    oid, apos = der_item(algorithm, 0, 0x06)
    if oid != DSA_OID:
        raise KeyProblem("not a DSA key (algorithm OID %s)" % oid.hex())
    params, _ = der_item(algorithm, apos, 0x30)
    p, ppos = der_integer(params, 0)
    q, ppos = der_integer(params, ppos)
    g, ppos = der_integer(params, ppos)
    bits, _ = der_item(spki, pos, 0x03)
    if not bits or bits[0] != 0:
        raise KeyProblem("bad public key BIT STRING")
    y, _ = der_integer(bits[1:], 0)
    return p, q, g, y


def check_key(p, q, g, y):
    """Raises KeyProblem unless the key fits a slot of the table."""
    if p.bit_length() != 8 * P_BYTES:
        raise KeyShapeProblem("p has %d bits; a key slot needs 1024" % p.bit_length())
    if q.bit_length() != 8 * Q_BYTES:
        raise KeyShapeProblem("q has %d bits; a key slot needs 160" % q.bit_length())
    if p % 2 == 0 or (p - 1) % q != 0:
        raise KeyProblem("p is not an odd prime with q dividing p-1")
    for name, value in (("g", g), ("y", y)):
        if not 1 < value < p:
            raise KeyProblem("%s is not between 1 and p" % name)
        if value.bit_length() <= 8 * (P_BYTES - 1):
            raise KeyShapeProblem("%s has a zero leading byte in its 128 bytes "
                             "(the key table needs a nonzero one; make another key)" % name)
        if pow(value, q, p) != 1:
            raise KeyProblem("%s does not lie in the subgroup of order q" % name)


def load_key(path):
    try:
        with open(path, "r", encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError as err:
        raise KeyProblem("cannot read the file: %s" % err.strerror)
    key = parse_public_key(pem_body(text))
    check_key(*key)
    return key


def c_bytes(value, width, indent):
    data = value.to_bytes(width, "big")
    lines = []
    for at in range(0, width, 16):
        lines.append(indent + " ".join("0x%02X," % b for b in data[at:at + 16]))
    return "\n".join(lines)


def render(keys, paths):
    out = ["// Generated by cmake/key_table.py from the keys named by SFX_PUBLIC_KEYS.",
           "// Do not edit; change SFX_PUBLIC_KEYS or the PEM files instead.",
           "//"]
    for slot, path in enumerate(paths):
        out.append("//   slot %d: %s" % (slot, os.path.basename(path)))
    out += ["", '#include "signature/key_table.h"', "", "namespace sfx {", "",
            "const DsaPublicKey kPublicKeyTable[kKeySlotCount] = {"]
    for slot, (p, q, g, y) in enumerate(keys):
        out.append("    {  // slot %d" % slot)
        for name, value, width in (("p", p, P_BYTES), ("q", q, Q_BYTES),
                                   ("g", g, P_BYTES), ("y", y, P_BYTES)):
            out.append("        {  // %s" % name)
            out.append(c_bytes(value, width, " " * 12))
            out.append("        },")
        out.append("    },")
    out += ["};", "", "}  // namespace sfx", ""]
    return "\n".join(out)


def main(argv):
    parser = argparse.ArgumentParser(description="Check DSA public keys and write the key table.")
    parser.add_argument("--output", required=True, help="the C++ file to write")
    parser.add_argument("keys", nargs="+", help="four PEM files, slot 0 first")
    args = parser.parse_args(argv)
    if len(args.keys) != SLOT_COUNT:
        print("key_table: SFX_PUBLIC_KEYS names %d files; it needs exactly %d (slots 0;1;2;3)"
              % (len(args.keys), SLOT_COUNT), file=sys.stderr)
        return 1
    keys = []
    for slot, path in enumerate(args.keys):
        try:
            keys.append(load_key(path))
        except KeyProblem as problem:
            hint = " " + MAKE_HINT if isinstance(problem, KeyShapeProblem) else ""
            print("key_table: slot %d (%s): %s.%s" % (slot, path, problem, hint),
                  file=sys.stderr)
            return 1
    text = render(keys, args.keys)
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
