#!/usr/bin/env bash
# The stub's whole run under Wine on a 100 MB setup, beside this machine's
# native floor for the same work, in one run:
#   stub:  start to the end of its cleanup (the setup program exits at once),
#          warm wineserver, median of several runs; peak memory of the stub's
#          process (VmHWM, and the same for a run that opens no archive, which
#          is Wine's own share);
#   floor: md5sum of the setup + cp of the stored files + an LZMA decode of
#          the main program + removing the copies.
# Then the stub's steps one by one (bench/stub/stub_phases.exe).
#   bench/stub_run.sh [runs]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs=${1:-5}

cmake --preset win32 >/dev/null
cmake --build --preset win32 --target sfxstub demo_setup winrun stub_phases >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target sfxpack >/dev/null
eval "$(scripts/wine-env.sh start)"
if [ "${SFX_WINE_OWNER:-0}" = 1 ]; then trap 'scripts/wine-env.sh stop' EXIT; fi

work=build/bench-stub
mkdir -p "$work"
winpath() { printf 'Z:%s' "$(realpath -m "$1")" | tr / '\\'; }

# The payload, made once: an 8 MB executable-like main program (the demo
# setup program with 8 MB of program bytes behind its image, so it still
# runs), and about 92 MB in 170 stored files, a third incompressible.
if [ ! -f "$work/Bench.exe" ]; then
  echo "making the 100 MB setup (once)..."
  rm -rf "$work/files" && mkdir -p "$work/files"
  python3 - "$work/main.exe" build/win32/demo/demo_setup.exe "$(command -v cmake)" <<'PY'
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
  args=()
  for f in "$work"/files/*.dat; do args+=(--file "$f"); done
  SOURCE_DATE_EPOCH=1700000000 build/native/tools/sfxpack/sfxpack build \
    --stub build/win32/src/sfxstub/sfxstub.exe --main "$work/main.exe" --main-method lzma \
    "${args[@]}" --name Bench --key keys/demo/slot1-private.pem -o "$work/Bench.exe"
  xz --format=lzma -6 -c "$work/main.exe" > "$work/main.lzma"
fi
ls -l "$work/Bench.exe" | awk '{printf "setup: %.1f MB\n", $5 / 1e6}'

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# Peak resident memory (VmHWM) of the Wine process whose program is `name`,
# while the command runs.
peak_of() {  # name command...
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
name, command = sys.argv[1].lower(), sys.argv[2:]
child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peak = 0
while child.poll() is None:
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv0 = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].decode(errors="replace")
            if not argv0.lower().replace("/", "\\").endswith("\\" + name):
                continue
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
    time.sleep(0.002)
print(peak)
PY
}

temp=$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
setup=$(winpath "$work/Bench.exe")
echo "stub under Wine, $runs runs..."
: > "$work/stub.times"
for _ in $(seq "$runs"); do
  wine build/win32/tools/winrun.exe --stats "$setup" /silent 2>/dev/null \
    | awk '/^time:/ {print $2}' >> "$work/stub.times"
done
stub=$(median < "$work/stub.times")
peak=$(peak_of Bench.exe wine build/win32/tools/winrun.exe "$setup" /silent)
base=$(peak_of sfxstub.exe wine build/win32/tools/winrun.exe "$(winpath build/win32/src/sfxstub/sfxstub.exe)" /silent)

echo "native floor, $runs runs..."
: > "$work/floor.times"
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  md5sum "$work/Bench.exe" > /dev/null
  mkdir -p "$work/copy"
  cp "$work"/files/*.dat "$work/copy/"
  xz --format=lzma -dc "$work/main.lzma" > "$work/copy/main.exe"
  rm -rf "$work/copy"
  echo $(( ($(date +%s%N) - start) / 1000000 )) >> "$work/floor.times"
done
floor=$(median < "$work/floor.times")

largest=$(ls -l "$work"/files/*.dat | awk '{if ($5 > m) m = $5} END {print m}')
main_unpacked=$(stat -c %s "$work/main.exe")
main_packed=$(build/native/tools/sfxpack/sfxpack list "$work/Bench.exe" | awk '/^main program/ {print $5}')
budget=$(( (largest + main_unpacked + ${main_packed:-0}) / 1024 + 16384 ))

echo
printf 'stub under Wine:  %8.1f ms (median of %d)\n' "$stub" "$runs"
printf 'native floor:     %8.1f ms (median of %d)\n' "$floor" "$runs"
awk -v s="$stub" -v f="$floor" 'BEGIN {printf "ratio:            %8.2f (target <= 1.6)\n", s / f}'
printf 'peak memory:      %8d KiB resident (a run without archive: %d KiB, Wine itself)\n' "$peak" "$base"
printf '                  %8d KiB over that; budget %d KiB (largest stored file + main program packed and unpacked + 16 MiB)\n' \
  "$((peak - base))" "$budget"
echo
echo "where the time goes (in-process, under Wine):"
TEMP="$temp" wine build/win32/bench/stub/stub_phases.exe "$setup" 2>/dev/null
