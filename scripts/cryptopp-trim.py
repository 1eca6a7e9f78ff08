#!/usr/bin/env python3
"""Drops the C++ stream functions from a copy of Crypto++'s sources.

    cryptopp-trim.py SOURCE_DIR

The Windows build of Crypto++ (scripts/bootstrap.sh) runs this over its
own copy of Debian's sources before compiling them. Three functions there
use the C++ streams: Integer's operator>> and operator<< (integer.cpp) and
OID::Print (asn.cpp). Nothing of the project calls them, but the linker
takes archive members for every symbol that a member it took names, before
link-time optimisation drops what is unused, and the C++ library's stream
members, once taken, stay whole (it keeps all of .eh_frame and the code
behind it): about 900 KiB of the stub. Their declarations stay in the
headers, so a call to one of them fails at link time, never at run time.
Stops with an error when a function is not found as expected (another
version of the sources), so that nothing is dropped by guess.
"""
import re
import sys

# (file, the first line of the definition); each definition runs to the
# first line after it that is a lone closing brace.
CUTS = [
    ("integer.cpp", "std::istream& operator>>(std::istream& in, Integer &a)"),
    ("integer.cpp", "std::ostream& operator<<(std::ostream& out, const Integer &a)"),
    ("asn.cpp", "std::ostream& OID::Print(std::ostream& out) const"),
]


def main(folder):
    for name, head in CUTS:
        path = f"{folder}/{name}"
        text = open(path, "rb").read().decode("latin-1")
        eol = "\r\n" if "\r\n" in text else "\n"
        lines = text.split(eol)
        starts = [i for i, line in enumerate(lines) if line == head]
        if len(starts) != 1:
            sys.exit(f"cryptopp-trim: {name}: expected one definition {head!r}")
        start = starts[0]
        end = next(i for i in range(start, len(lines)) if lines[i] == "}")
        body = "\n".join(lines[start:end + 1])
        if not re.search(r"std::(ws|ostringstream|ios)|out <<", body):
            sys.exit(f"cryptopp-trim: {name}: {head!r} does not look like a stream function")
        lines[start:end + 1] = [f"// {head}: left out of this build (scripts/cryptopp-trim.py)"]
        open(path, "wb").write(eol.join(lines).encode("latin-1"))


if __name__ == "__main__":
    main(sys.argv[1])
