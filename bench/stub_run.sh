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
#   6. the stub's steps one by one (bench/stub/stub_phases.exe);
#   7. the stub beside a peer installer made with Debian's nsis package
#      (bench/stub/peer_setup.nsi) from the same payload, doing the same
#      job: LZMA main program, stored files as they are, its CRC32 check of
#      the whole file, silent, a folder under TEMP, the main program started
#      and waited for, everything removed; interleaved, the wall time and
#      the processor time of each run, medians, spread and the pairwise
#      ratios stub / peer (nsis is installed when missing).
#   bench/stub_run.sh [runs]          everything
#   bench/stub_run.sh --peer [rounds] only the comparison with the peer
# SFX_BENCH_WIN32 / SFX_BENCH_NATIVE name other build folders (default: the
# presets' build/win32 and build/native; a folder configured already, also
# from another source tree such as an export of an older commit, is built
# as it is); SFX_BENCH_DIR the work folder; SFX_BENCH_BASELINE a second
# Windows build folder whose stub joins the rounds of the comparison with
# the peer (before and after a change, timed alike).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
only_peer=0
if [ "${1:-}" = --peer ]; then only_peer=1; shift; fi
runs=${1:-7}
w32=${SFX_BENCH_WIN32:-build/win32}
nat=${SFX_BENCH_NATIVE:-build/native}
work=${SFX_BENCH_DIR:-build/bench-stub}

if [ "$w32" = build/win32 ]; then cmake --preset win32 >/dev/null
elif [ ! -f "$w32/CMakeCache.txt" ]; then cmake --preset win32 -B "$w32" >/dev/null; fi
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

# The setups, rebuilt whenever they carry another stub's image (the build
# folders may take turns: a stub from an older commit, then this one).
args=()
for f in "$work"/files/*.dat; do args+=(--file "$f"); done
stub_id=$(sha256sum "$stub_exe" | cut -c1-16)
methods="lzma zlib"; [ "$only_peer" = 1 ] && methods=lzma
for method in $methods; do
  setup=$work/Bench-$method.exe
  if [ ! -f "$setup" ] || [ "$(cat "$setup.stub" 2>/dev/null)" != "$stub_id" ]; then
    SOURCE_DATE_EPOCH=1700000000 "$sfxpack" build --stub "$stub_exe" --main "$work/main.exe" \
      --main-method "$method" "${args[@]}" --name Bench --key keys/demo/slot1-private.pem -o "$setup"
    echo "$stub_id" > "$setup.stub"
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

# The peer installer, made from the same main program and stored files
# whenever the script or the payload is newer; makensis comes from Debian's
# nsis package.
peer_setup() {
  if ! command -v makensis >/dev/null; then
    echo "installing nsis..."
    apt-get install -y nsis >/dev/null
  fi
  peer=$work/Peer.exe
  if [ ! -f "$peer" ] || [ bench/stub/peer_setup.nsi -nt "$peer" ] || [ "$work/main.exe" -nt "$peer" ]; then
    makensis -V2 -DMAIN="$(realpath "$work/main.exe")" -DFILES="$(realpath "$work/files")" \
      -DOUT="$(realpath -m "$peer")" bench/stub/peer_setup.nsi
  fi
}

# One run of each under the demo setup program's record: both must have
# written the main program and every stored file, started it once and
# ended with 0, or the times below mean nothing.
peer_check() {
  local who log count
  for who in stub peer; do
    log=$work/check-$who.log
    rm -f "$log"
    if [ "$who" = stub ]; then set -- "$(winpath "$work/Bench-lzma.exe")" /silent
    else set -- "$(winpath "$peer")"; fi
    if ! SFX_DEMO_LOG=$(winpath "$log") wine "$w32/tools/winrun.exe" "$@" 2>/dev/null | grep -q '^exit code: 0 '; then
      echo "$who: the run did not end with 0" >&2; return 1
    fi
    count=$(grep -c '^file part[0-9]*\.dat ' "$log" || true)
    if [ "$(grep -c '^run ' "$log")" != 1 ] || [ "$count" != 170 ]; then
      echo "$who: the setup program ran $(grep -c '^run ' "$log") times and saw $count stored files" >&2; return 1
    fi
  done
}

# The processor time that one run of the installer's own process takes
# (user + system, ms; its children and the wineserver not counted): under a
# loaded machine the wall time mostly measures waiting, this does not.
cpu_ms() {  # program args... -> ms
  /usr/bin/time -f '%U %S' -o "$work/cpu.out" wine "$@" >/dev/null 2>&1 || true
  awk 'END {printf "%.0f\n", ($1 + $2) * 1000}' "$work/cpu.out"
}

# The same setup with the stub of another build folder (SFX_BENCH_BASELINE,
# for example one of an older commit), so that an older and a newer stub are
# timed in the same rounds.
baseline_setup() {
  local dir=$1 exe id
  if [ ! -f "$dir/CMakeCache.txt" ]; then cmake --preset win32 -B "$dir" >/dev/null; fi
  cmake --build "$dir" --target sfxstub >/dev/null
  exe=$dir/src/sfxstub/sfxstub.exe
  id=$(sha256sum "$exe" | cut -c1-16)
  baseline=$work/Bench-lzma-baseline.exe
  if [ ! -f "$baseline" ] || [ "$(cat "$baseline.stub" 2>/dev/null)" != "$id" ]; then
    SOURCE_DATE_EPOCH=1700000000 "$sfxpack" build --stub "$exe" --main "$work/main.exe" \
      --main-method lzma "${args[@]}" --name Bench --key keys/demo/slot1-private.pem -o "$baseline" >/dev/null
    echo "$id" > "$baseline.stub"
  fi
}

# The stub and the peer (and the baseline stub), interleaved: each round
# runs them in an order turned by one from the round before; the wall time
# as winrun takes it, then the processor time of each once more.
peer_comparison() {
  peer_setup
  peer_check
  if [ ! -x /usr/bin/time ]; then
    echo "installing time..."
    apt-get install -y time >/dev/null
  fi
  local who names=(stub nsis)
  declare -A run
  run[stub]="$(winpath "$work/Bench-lzma.exe") /silent"
  run[nsis]="$(winpath "$peer")"
  if [ -n "${SFX_BENCH_BASELINE:-}" ]; then
    baseline_setup "$SFX_BENCH_BASELINE"
    names+=(baseline)
    run[baseline]="$(winpath "$baseline") /silent"
  fi
  echo
  echo "${names[*]} (the peer: nsis), 100 MB setup, under Wine, interleaved, $runs rounds..."
  uptime
  for who in "${names[@]}"; do : > "$work/peer-$who.runs"; : > "$work/peer-$who-cpu.runs"; done
  local i k n=${#names[@]} wall cpu
  for i in $(seq "$runs"); do
    for pass in wall cpu; do
      for k in $(seq 0 $((n - 1))); do
        who=${names[$(((i + k) % n))]}
        # shellcheck disable=SC2086  # the command line is split on purpose
        if [ "$pass" = wall ]; then
          read -r wall _ < <(stats ${run[$who]})
          echo "$wall" >> "$work/peer-$who.runs"
        else
          cpu=$(cpu_ms ${run[$who]})
          echo "$cpu" >> "$work/peer-$who-cpu.runs"
        fi
      done
    done
  done
  uptime
  local what label sm sl sh nm nl nh qm ql qh
  for what in "" -cpu; do
    label="wall time"; [ "$what" = -cpu ] && label="processor time of the process (user + system)"
    echo "$label:"
    read -r nm nl nh < <(summary "$work/peer-nsis$what.runs" 1)
    printf '  %-9s %8.1f ms (%.1f-%.1f)\n' nsis "$nm" "$nl" "$nh"
    for who in "${names[@]}"; do
      [ "$who" = nsis ] && continue
      read -r sm sl sh < <(summary "$work/peer-$who$what.runs" 1)
      paste "$work/peer-$who$what.runs" "$work/peer-nsis$what.runs" |
        awk '{printf "%.4f\n", $1 / $2}' > "$work/peer-$who$what.ratio"
      read -r qm ql qh < <(summary "$work/peer-$who$what.ratio" 1)
      printf '  %-9s %8.1f ms (%.1f-%.1f); / nsis: ratio of medians %.3f, pairwise median %.3f (%.3f-%.3f)%s\n' \
        "$who" "$sm" "$sl" "$sh" "$(echo "$sm / $nm" | bc -l)" "$qm" "$ql" "$qh" \
        "$([ "$what" = "" ] && [ "$who" = stub ] && echo '; target <= 0.85')"
    done
  done
  printf 'peer: %s, %.1f MB\n' "$(basename "$peer")" "$(echo "$(stat -c %s "$peer") / 1000000" | bc -l)"
}

if [ "$only_peer" = 1 ]; then
  peer_comparison
  exit 0
fi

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

peer_comparison
