#!/usr/bin/env python3
"""Makes DSA key pairs (1024-bit p, 160-bit q) that fit the stub's key table.

    make_dsa_keys.py --out DIR [--count 4] [--openssl openssl]

writes DIR/slot<N>-private.pem (PKCS#8, unencrypted) and
DIR/slot<N>-public.pem (SubjectPublicKeyInfo) for N = 0 .. count-1, each
slot with its own p, q, g and y. The OpenSSL command line does the work;
a key whose g or y would have a zero leading byte in the table is thrown
away and made again. The demo keys in keys/demo were made this way, and the
tests make their own second set with it.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import key_table  # noqa: E402

ATTEMPTS = 20


def run(openssl, *args):
    subprocess.run([openssl, *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_pair(openssl, work, private_path, public_path):
    params = os.path.join(work, "params.pem")
    for _ in range(ATTEMPTS):
        run(openssl, "genpkey", "-genparam", "-algorithm", "DSA",
            "-pkeyopt", "dsa_paramgen_bits:1024", "-pkeyopt", "dsa_paramgen_q_bits:160",
            "-out", params)
        run(openssl, "genpkey", "-paramfile", params, "-out", private_path)
        run(openssl, "pkey", "-in", private_path, "-pubout", "-out", public_path)
        try:
            key_table.load_key(public_path)
            return
        except key_table.KeyProblem:
            continue
    raise SystemExit("make_dsa_keys: no fitting key after %d attempts" % ATTEMPTS)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=key_table.SLOT_COUNT)
    parser.add_argument("--openssl", default="openssl")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for slot in range(args.count):
            make_pair(args.openssl, work,
                      os.path.join(args.out, "slot%d-private.pem" % slot),
                      os.path.join(args.out, "slot%d-public.pem" % slot))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
