#!/usr/bin/env bash
# The stub's whole run under Wine on a 100 MB setup, in one run:
#   1. beside a reference program of our own (bench/stub/reference_run.cpp)
#      that does the mandated work of a run and nothing else, on the same
#      setup, driven by the layout side file that the packaging library
#      writes; for a setup whose main program is packed with LZMA and one
#      with zlib; the four programs timed interleaved; medians, spread
#      (lowest and highest), the ratio stub / reference and both peaks of
#      the working set (GetProcessMemoryInfo, sampled by winrun while the
#      program runs);
#   2. the same peak for a setup whose one stored file is large (1.5 GiB,
#      sparse on disk) against the 100 MB setup: the stub's memory must not
#      grow with the largest stored file (with SFX_BENCH_LARGE=0 skipped);
#   3. the bare stub (no archive, "/silent") beside a GUI program that only
#      calls InitCommonControls, interleaved (bench/stub_startup.sh);
#   4. the image: its size, and its size without the progress clip, and its
#      composition per section and library (bench/stub_composition.py);
#   5. this machine's native floor for the same work (md5sum + cp + an LZMA
#      decode + removal), as context;
#   6. the stub's steps one by one (bench/stub/stub_phases.exe).
#   bench/stub_run.sh [runs]
# SFX_BENCH_WIN32 / SFX_BENCH_NATIVE name other build folders (default: the
# presets' build/win32 and build/native); SFX_BENCH_DIR the work folder.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs=${1:-7}
w32=${SFX_BENCH_WIN32:-build/win32}
nat=${SFX_BENCH_NATIVE:-build/native}
work=${SFX_BENCH_DIR:-build/bench-stub}

if [ "$w32" = build/win32 ]; then cmake --preset win32 >/dev/null; else cmake --preset win32 -B "$w32" >/dev/null; fi
cmake --build "$w32" --target sfxstub demo_setup winrun stub_phases reference_run trivial_gui >/dev/null
if [ "$nat" = build/native ]; then cmake --preset native >/dev/null; else cmake --preset native -B "$nat" >/dev/null; fi
cmake --build "$nat" --target sfxpack setup_layout >/dev/null
eval "$(scripts/wine-env.sh start)"
if [ "${SFX_WINE_OWNER:-0}" = 1 ]; then trap 'scripts/wine-env.sh stop' EXIT; fi

mkdir -p "$work"
winpath() { printf 'Z:%s' "$(realpath -m "$1")" | tr / '\\'; }
stub_exe=$w32/src/sfxstub/sfxstub.exe
sfxpack=$nat/tools/sfxpack/sfxpack

# The payload, made once: an 8 MB executable-like main program (the demo
# setup program with 8 MB of program bytes behind its image, so it still
# runs), and about 92 MB in 170 stored files, a third incompressible.
if [ ! -f "$work/files/part169.dat" ]; then
  echo "making the 100 MB payload (once)..."
  rm -rf "$work/files" && mkdir -p "$work/files"
  python3 - "$work/main.exe" "$w32/demo/demo_setup.exe" "$(command -v cmake)" <<'PY'
import sys
out, image, filler = sys.argv[1:4]
data = open(image, "rb").read()
data += open(filler, "rb").read()[: 8 * 1024 * 1024 - len(data)]
open(out, "wb").write(data)
PY
  python3 - "$work/files" <<'PY'
import os, random, sys
random.seed(1)
out = sys.argv[1]
words = open('/usr/share/dict/words').read().split() if os.path.exists('/usr/share/dict/words') else \
        "setup archive package signature directory stub program file data".split()
total = 0
for i in range(170):
    size = 541_000 + random.randrange(0, 40_000)
    path = os.path.join(out, f"part{i:03d}.dat")
    if i % 3 == 0:
        data = random.randbytes(size)                       # incompressible
    else:
        text = " ".join(random.choice(words) for _ in range(size // 5)).encode()
        data = (text * 2)[:size]
    open(path, "wb").write(data)
    total += size
print(f"stored files: 170, {total / 1e6:.1f} MB")
PY
  xz --format=lzma -6 -c "$work/main.exe" > "$work/main.lzma"
fi

# The setups, rebuilt whenever the stub is newer (they carry its image).
args=()
for f in "$work"/files/*.dat; do args+=(--file "$f"); done
for method in lzma zlib; do
  setup=$work/Bench-$method.exe
  if [ ! -f "$setup" ] || [ "$stub_exe" -nt "$setup" ]; then
    SOURCE_DATE_EPOCH=1700000000 "$sfxpack" build --stub "$stub_exe" --main "$work/main.exe" \
      --main-method "$method" "${args[@]}" --name Bench --key keys/demo/slot1-private.pem -o "$setup"
  fi
  "$nat/bench/setup_layout" "$setup" "$work/Bench-$method.layout"
done
ls -l "$work/Bench-lzma.exe" | awk '{printf "setup: %.1f MB\n", $5 / 1e6}'
uptime

# The working set's peak, as winrun samples it, and the time.
stats() {  # program args... -> "ms KiB" (the program's exit code is not looked at)
  { wine "$w32/tools/winrun.exe" --stats "$@" 2>/dev/null || true; } |
    awk '/^time:/ {t = $2} /^peak memory:/ {m = $3} END {print t, m}'
}
summary() {  # file column -> "median low high"
  awk -v c="$2" '{print $c}' "$1" | sort -n |
    awk '{a[NR] = $1} END {printf "%s %s %s\n", a[int((NR + 1) / 2)], a[1], a[NR]}'
}

ref_exe=$w32/bench/stub/reference_run.exe
echo "stub and reference under Wine, interleaved, $runs rounds..."
for method in lzma zlib; do : > "$work/stub-$method.runs"; : > "$work/ref-$method.runs"; done
for i in $(seq "$runs"); do
  order="stub ref"; [ $((i % 2)) = 0 ] && order="ref stub"
  for method in lzma zlib; do
    setup=$(winpath "$work/Bench-$method.exe")
    for who in $order; do
      if [ "$who" = stub ]; then
        stats "$setup" /silent >> "$work/stub-$method.runs"
      else
        stats "$(winpath "$ref_exe")" "$(winpath "$work/Bench-$method.layout")" "$setup" >> "$work/ref-$method.runs"
      fi
    done
  done
done

echo
printf '%-6s %-28s %-28s %-6s %s\n' method "stub ms (median low-high)" "reference ms" ratio "peak working set KiB, stub / reference (medians)"
for method in lzma zlib; do
  read -r sm sl sh < <(summary "$work/stub-$method.runs" 1)
  read -r rm rl rh < <(summary "$work/ref-$method.runs" 1)
  read -r sp _ _ < <(summary "$work/stub-$method.runs" 2)
  read -r rp _ _ < <(summary "$work/ref-$method.runs" 2)
  awk -v m="$method" -v sm="$sm" -v sl="$sl" -v sh="$sh" -v rm="$rm" -v rl="$rl" -v rh="$rh" -v sp="$sp" -v rp="$rp" \
    'BEGIN {printf "%-6s %7.1f (%6.1f-%6.1f)       %7.1f (%6.1f-%6.1f)       %5.3f  %d / %d (difference %d; target <= 4096)\n",
            m, sm, sl, sh, rm, rl, rh, sm / rm, sp, rp, sp - rp}'
done
echo "(time target: ratio <= 1.05)"

if [ "${SFX_BENCH_LARGE:-1}" = 1 ]; then
  # One stored file of 1.5 GiB, sparse on disk, beside a small one.
  large=$work/Large.exe
  if [ ! -f "$large" ] || [ "$stub_exe" -nt "$large" ]; then
    rm -f "$work/large.dat" && truncate -s 1536M "$work/large.dat"
    printf 'end' >> "$work/large.dat"
    SOURCE_DATE_EPOCH=1700000000 "$sfxpack" build --stub "$stub_exe" --main "$work/main.exe" \
      --main-method lzma --file "$work/large.dat" --file "$work/files/part001.dat" \
      --name Large --key keys/demo/slot1-private.pem -o "$large" >/dev/null
  fi
  echo
  echo "one 1.5 GiB stored file (under Wine, once):"
  read -r lt lp < <(stats "$(winpath "$large")" /silent)
  read -r sp _ _ < <(summary "$work/stub-lzma.runs" 2)
  printf '  time %.1f ms, peak working set %d KiB (170 small files: %d KiB, difference %d KiB)\n' \
    "$lt" "$lp" "$sp" "$((lp - sp))"
  { wine "$w32/tools/winrun.exe" "$(winpath "$large")" /silent 2>/dev/null || true; } | sed 's/^/  /'
fi

echo
SFX_BENCH_WIN32=$w32 SFX_BENCH_DIR=$work bench/stub_startup.sh $((runs * 3))

echo
clip=$w32/res/progress.avi
image=$(stat -c %s "$stub_exe")
clipsize=$(stat -c %s "$clip")
printf 'image: %d bytes (%.2f MiB); without the progress clip (%d bytes): %d bytes (%.2f MiB); target <= 1 MiB\n' \
  "$image" "$(echo "$image / 1048576" | bc -l)" "$clipsize" "$((image - clipsize))" "$(echo "($image - $clipsize) / 1048576" | bc -l)"
printf 'imports: %s\n' "$(i686-w64-mingw32-objdump -p "$stub_exe" | awk '/DLL Name/ {print $3}' | tr '\n' ' ')"
python3 bench/stub_composition.py "$stub_exe"

echo
echo "native floor, $runs runs..."
: > "$work/floor.times"
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  md5sum "$work/Bench-lzma.exe" > /dev/null
  mkdir -p "$work/copy"
  cp "$work"/files/*.dat "$work/copy/"
  xz --format=lzma -dc "$work/main.lzma" > "$work/copy/main.exe"
  rm -rf "$work/copy"
  echo $(( ($(date +%s%N) - start) / 1000000 )) >> "$work/floor.times"
done
read -r fm fl fh < <(summary "$work/floor.times" 1)
read -r sm _ _ < <(summary "$work/stub-lzma.runs" 1)
printf 'native floor: %d ms (%d-%d); the stub under Wine (LZMA) is %.2f times that\n' "$fm" "$fl" "$fh" \
  "$(echo "$sm / $fm" | bc -l)"

echo
echo "where the stub's time goes (in-process, under Wine, LZMA):"
temp=$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
TEMP="$temp" wine "$w32/bench/stub/stub_phases.exe" "$(winpath "$work/Bench-lzma.exe")" 2>/dev/null
