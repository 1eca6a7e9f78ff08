#!/usr/bin/env bash
# sfxpack build on release-sized payloads: CPU time, peak memory and wall
# time of the native tool, one run per case:
#   big-lzma   a payload of SIZE MB (default 700) in a few files, mixed
#              compressible and incompressible: the main program and two
#              --pack files packed with LZMA, one --file stored as it is;
#   big-zlib   the same payload with zlib;
#   small-zlib 1,500 small files (1 KiB to 64 KiB, about 13 MB in all),
#              --pack with zlib;
#   small-lzma the same files with LZMA.
# Every output's SHA-256 is printed (first 16 digits): the same inputs must
# give the same setup whatever the build of the tool and whatever --jobs.
#
#   bench/sfxpack_build.sh [--size-mb N] [--jobs N] [--cases "big-lzma small-zlib ..."]
#
# The inputs are made once per size, deterministically, in
# build/bench-sfxpack/ (SFX_BENCH_DIR chooses another folder). The tool is
# the native preset's build/native/tools/sfxpack/sfxpack, built first;
# SFX_BENCH_SFXPACK names another sfxpack program to measure (nothing is
# built then). CPU time (user + system) and peak RSS are the figures to
# compare; wall time is indicative when other work shares the machine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

size_mb=700
jobs=""
cases="big-lzma big-zlib small-zlib small-lzma"
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --size-mb=*) size_mb=${1#*=}; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    --cases) cases=$2; shift 2 ;;
    --cases=*) cases=${1#*=}; shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/sfxpack_build.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
case "$size_mb" in ''|*[!0-9]*) echo "--size-mb takes a number of MB" >&2; exit 2 ;; esac

work=${SFX_BENCH_DIR:-build/bench-sfxpack}
if [ -n "${SFX_BENCH_SFXPACK:-}" ]; then
  sfxpack=$SFX_BENCH_SFXPACK
else
  cmake --preset native >/dev/null
  cmake --build build/native --target sfxpack -j2 >/dev/null
  sfxpack=build/native/tools/sfxpack/sfxpack
fi
key=keys/demo/slot1-private.pem
mkdir -p "$work"

# The inputs, made once: a stand-in stub (a 32-bit Windows GUI header and
# pseudo-random bytes), the big payload at this size, the small files.
big=$work/big-$size_mb
small=$work/small-1500
python3 - "$work" "$big" "$small" "$size_mb" <<'PY'
import os, random, struct, sys

work, big, small, size_mb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
MIB = 1 << 20

def pe_header(gui):
    head = bytearray(0x400)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, 0x84, 0x014C, 1, 0, 0, 0, 0xE0, 0x0102)
    struct.pack_into("<H", head, 0x98, 0x10B)             # 32-bit optional header
    struct.pack_into("<H", head, 0x98 + 68, 2 if gui else 3)
    struct.pack_into("<I", head, 0x98 + 92, 16)           # data directories
    return bytes(head)

WORDS = (b"setup archive package signature directory stub program file data install "
         b"product version language update module library resource config value key "
         b"the of and to in is for on with that by this from window dialog button").split()

def text(rng, size):
    out, have = [], 0
    while have < size:
        picks = rng.randbytes(4096)
        line = b" ".join(WORDS[b % len(WORDS)] for b in picks) + b"\n"
        out.append(line)
        have += len(line)
    return b"".join(out)[:size]

NIBBLES = bytes(b & 0x0F for b in range(256))

def mixed(rng, size):
    # 1 MiB blocks in turn: text, pseudo-random, text, bytes of 4 bits.
    parts, kind = [], 0
    while size > 0:
        n = min(MIB, size)
        if kind % 4 in (0, 2):
            parts.append(text(rng, n))
        elif kind % 4 == 1:
            parts.append(rng.randbytes(n))
        else:
            parts.append(rng.randbytes(n).translate(NIBBLES))
        size -= n
        kind += 1
    return b"".join(parts)

def write_stream(path, rng, size, head=b""):
    with open(path + ".part", "wb") as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            n = min(64 * MIB, left)
            f.write(mixed(rng, n))
            left -= n
    os.replace(path + ".part", path)

stub = os.path.join(work, "stub.exe")
if not os.path.exists(stub):
    rng = random.Random(7)
    open(stub, "wb").write(pe_header(True) + rng.randbytes(200 * 1024))

if not os.path.exists(os.path.join(big, "done")):
    os.makedirs(big, exist_ok=True)
    print(f"making the {size_mb} MB payload in {big} (once)...", file=sys.stderr)
    total = size_mb * 1000 * 1000
    rng = random.Random(size_mb)
    write_stream(os.path.join(big, "main.exe"), rng, total * 40 // 100, pe_header(True))
    write_stream(os.path.join(big, "core.dat"), rng, total * 25 // 100)
    write_stream(os.path.join(big, "media.dat"), rng, total * 20 // 100)
    write_stream(os.path.join(big, "extras.dat"), rng, total - total * 85 // 100)
    open(os.path.join(big, "done"), "w").close()

if not os.path.exists(os.path.join(small, "done")):
    print(f"making 1,500 small files in {small} (once)...", file=sys.stderr)
    files = os.path.join(small, "files")
    os.makedirs(files, exist_ok=True)
    rng = random.Random(1500)
    for i in range(1500):
        size = int(2 ** rng.uniform(10, 16))
        kind = i % 3
        data = text(rng, size) if kind == 0 else rng.randbytes(size) if kind == 1 else \
            rng.randbytes(size).translate(NIBBLES)
        open(os.path.join(files, f"file{i:04d}.dat"), "wb").write(data)
    open(os.path.join(small, "main.exe"), "wb").write(pe_header(True) + text(rng, 300 * 1024))
    open(os.path.join(small, "done"), "w").close()
PY

# This run's outputs, apart from any other run's.
out=$work/out-$$
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
export SOURCE_DATE_EPOCH=1700000000
jobs_args=()
[ -n "$jobs" ] && jobs_args=(--jobs "$jobs")

rows=()
run_case() {  # name, then the build's own arguments
  local name=$1; shift
  local setup=$out/$name.exe times=$out/$name.time log=$out/$name.log
  rm -f "$setup"
  echo "running $name..." >&2
  # The build's warnings (the demo key) are kept out of the table.
  if ! /usr/bin/time -o "$times" -f "%e %U %S %M" \
      "$sfxpack" build -q --stub "$work/stub.exe" --key "$key" -o "$setup" "${jobs_args[@]}" "$@" \
      2>"$log"; then
    cat "$log" >&2
    echo "bench/sfxpack_build.sh: $name failed" >&2
    exit 1
  fi
  local wall user sys rss
  read -r wall user sys rss < <(tail -n 1 "$times")
  local size digest
  size=$(stat -c %s "$setup")
  digest=$(sha256sum "$setup" | cut -c1-16)
  rows+=("$(awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v o="$size" -v d="$digest" \
    'BEGIN { printf "%-11s %9.1f %9.1f %9.1f %10.0f %10.1f  %s", n, u + s, w, u, r / 1024, o / 1e6, d }')")
  rm -f "$setup" "$times" "$log"
}

for c in $cases; do
  case "$c" in
    big-lzma|big-zlib)
      m=${c#big-}
      run_case "$c" --main "$big/main.exe" --main-method "$m" \
        --pack "$big/core.dat" --method "$m" --pack "$big/media.dat" --method "$m" \
        --file "$big/extras.dat" ;;
    small-zlib|small-lzma)
      m=${c#small-}
      run_case "$c" --main "$small/main.exe" --main-method "$m" --pack "$small/files" --method "$m" ;;
    *) echo "bench/sfxpack_build.sh: unknown case '$c'" >&2; exit 2 ;;
  esac
done

echo
echo "sfxpack build, big payload ${size_mb} MB${jobs:+, --jobs $jobs} ($(nproc) cores; $sfxpack)"
printf '%-11s %9s %9s %9s %10s %10s  %s\n' case "CPU s" "wall s" "user s" "peak MB" "output MB" "sha256"
for row in "${rows[@]}"; do echo "$row"; done
