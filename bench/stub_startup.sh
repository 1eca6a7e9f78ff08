#!/usr/bin/env bash
# Start-up under Wine: the bare stub (no archive, "/silent": it finds no
# archive, says nothing and ends) beside a GUI program that only calls
# InitCommonControls (bench/stub/trivial_gui.cpp), interleaved, the order
# alternating from round to round. Prints for each the median, the quartiles
# and the lowest and highest time, the ratio of the medians and the median
# of the per-round ratios, and the machine's load before and after (Wine's
# start-up swings by a third from run to run, and the machine may be shared).
#   bench/stub_startup.sh [rounds]     (default 41)
# SFX_BENCH_WIN32 names another build folder (default: the preset's build/win32),
# SFX_BENCH_DIR the work folder, SFX_BENCH_STUB another stub to time (an
# older build, for before and after). Run by bench/stub_run.sh; runs alone.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
rounds=${1:-41}
w32=${SFX_BENCH_WIN32:-build/win32}
work=${SFX_BENCH_DIR:-build/bench-stub}

if [ "$w32" = build/win32 ]; then cmake --preset win32 >/dev/null; else cmake --preset win32 -B "$w32" >/dev/null; fi
cmake --build "$w32" --target sfxstub winrun trivial_gui >/dev/null
eval "$(scripts/wine-env.sh start)"
if [ "${SFX_WINE_OWNER:-0}" = 1 ]; then trap 'scripts/wine-env.sh stop' EXIT; fi
mkdir -p "$work"
winpath() { printf 'Z:%s' "$(realpath -m "$1")" | tr / '\\'; }
stub=$(winpath "${SFX_BENCH_STUB:-$w32/src/sfxstub/sfxstub.exe}")
trivial=$(winpath "$w32/bench/stub/trivial_gui.exe")
time_of() {  # program args... -> ms, as winrun measures it
  { wine "$w32/tools/winrun.exe" --stats "$@" 2>/dev/null || true; } | awk '/^time:/ {print $2}'
}

echo "start-up under Wine: the bare stub (/silent, no archive) and InitCommonControls alone, $rounds rounds interleaved"
echo "load before: $(uptime)"
time_of "$stub" /silent >/dev/null; time_of "$trivial" >/dev/null  # warm both once, not counted
: > "$work/startup.runs"
for i in $(seq "$rounds"); do
  if [ $((i % 2)) = 1 ]; then
    s=$(time_of "$stub" /silent); t=$(time_of "$trivial")
  else
    t=$(time_of "$trivial"); s=$(time_of "$stub" /silent)
  fi
  echo "$s $t" >> "$work/startup.runs"
done
echo "load after:  $(uptime)"
python3 - "$work/startup.runs" <<'PY'
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
stub = sorted(r[0] for r in rows)
trivial = sorted(r[1] for r in rows)
def describe(name, xs):
    q = statistics.quantiles(xs, n=4)
    print(f"{name:<28} median {statistics.median(xs):7.1f} ms  quartiles {q[0]:6.1f}-{q[2]:6.1f}  "
          f"range {xs[0]:6.1f}-{xs[-1]:6.1f}")
describe("bare stub", stub)
describe("InitCommonControls alone", trivial)
ratio = statistics.median(stub) / statistics.median(trivial)
pairs = statistics.median(r[0] / r[1] for r in rows)
print(f"ratio of the medians {ratio:.3f}; median of the per-round ratios {pairs:.3f} (target <= 1.1)")
PY
