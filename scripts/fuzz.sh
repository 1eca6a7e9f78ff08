#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan) and runs
# them. docs/development.md ("Fuzzing") says what each target covers.
#
#   scripts/fuzz.sh --smoke                  every target, a fixed number of
#                                            inputs each from the seeds, fixed
#                                            seed; fails on any finding
#   scripts/fuzz.sh --time 1800 [target...]  long runs (all targets when none
#                                            is named): each target runs until
#                                            it has used that many seconds of
#                                            CPU time (not wall time, so a busy
#                                            machine still gives it its share),
#                                            keeping its corpus between runs in
#                                            build/fuzz/corpus/<target>
# Options: --seed N (default 1), --max-len N (default 4096), --parallel N
# (targets at a time; default 2), --no-build, --list.
# Findings land in build/fuzz/artifacts/<target>/; rerun one with
#   build/fuzz/fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mode=""
seconds=0
seed=1
max_len=4096
parallel=2
build=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) mode=smoke ;;
    --time) mode=time; seconds=${2:?--time needs seconds}; shift ;;
    --seed) seed=${2:?--seed needs a number}; shift ;;
    --max-len) max_len=${2:?--max-len needs a number}; shift ;;
    --parallel) parallel=${2:?--parallel needs a number}; shift ;;
    --no-build) build=0 ;;
    --list) mode=list ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ -n "$mode" ] || { echo "fuzz.sh: give --smoke, --time SECONDS or --list (see --help)" >&2; exit 2; }

out=build/fuzz
if [ $build = 1 ]; then
  echo "fuzz: building (preset fuzz)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log" >&2; echo "fuzz: build failed" >&2; exit 1; }
fi

[ -f "$out/fuzz-targets.txt" ] || { echo "fuzz: $out is not built; run without --no-build" >&2; exit 1; }
# The table that fuzz/CMakeLists.txt writes: name, smoke runs, dictionary.
declare -A smoke_runs uses_dict
all=()
while read -r name runs dict; do
  case "$name" in ''|'#'*) continue ;; esac
  all+=("$name"); smoke_runs[$name]=$runs; uses_dict[$name]=$dict
done < "$out/fuzz-targets.txt"
if [ $mode = list ]; then printf '%s\n' "${all[@]}"; exit 0; fi
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -n "${smoke_runs[$t]:-}" ] || { echo "fuzz: no target '$t' (have: ${all[*]})" >&2; exit 2; }
done

# Scratch files of the targets that work on paths: one process per target
# in this folder. The smoke run's is always the same, so that its runs are
# alike; long runs get one per invocation.
if [ $mode = smoke ]; then
  export SFX_FUZZ_TMP="$PWD/$out/tmp/smoke"
else
  export SFX_FUZZ_TMP="$PWD/$out/tmp/run-$$"
fi
mkdir -p "$SFX_FUZZ_TMP"
trap 'rm -rf "$SFX_FUZZ_TMP"' EXIT
symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14 || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Pointer comparisons feed the mutator too, so address randomization would
# make two runs with the same seed differ; switch it off where allowed.
launch=()
if setarch "$(uname -m)" -R true 2>/dev/null; then launch=(setarch "$(uname -m)" -R); fi

# Runs one target; its output goes to $out/logs/<mode>-<target>.log.
log() { echo "$out/logs/$mode-$1.log"; }
run_one() {
  local t=$1 corpus args
  mkdir -p "$out/artifacts/$t" "$out/logs"
  if [ $mode = smoke ]; then
    # A fresh corpus each time, so that the run depends only on the seeds.
    corpus="$out/smoke/$t"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    args=(-runs="${smoke_runs[$t]}" -reload=0)
  else
    corpus="$out/corpus/$t"
    mkdir -p "$corpus"
    args=()
  fi
  if [ "${uses_dict[$t]}" = 1 ]; then args+=(-dict="$out/fuzz-seeds/sfx.dict"); fi
  "${launch[@]}" "$out/fuzz/fuzz_$t" -seed="$seed" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" "${args[@]}" \
    "$corpus" "$out/fuzz-seeds/$t" >"$(log "$t")" 2>&1 &
  local pid=$! rc=0
  [ $mode = smoke ] || watch_cpu "$pid" &
  wait "$pid" || rc=$?
  wait  # the watch
  # The watch stops a long run with SIGINT, which libFuzzer ends with 72.
  if [ $mode = time ] && [ $rc = 72 ] && grep -q 'libFuzzer: run interrupted' "$(log "$t")"; then rc=0; fi
  return $rc
}

# CPU seconds (user + system) the process has used so far, or nothing once
# it is gone.
cpu_seconds() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo $(( (${12} + ${13}) / $(getconf CLK_TCK) ))
}
# Interrupts the fuzzer once it has used $seconds of CPU time, and leaves the
# figure in the log for the report.
watch_cpu() {
  local pid=$1 used=0 now
  while now=$(cpu_seconds "$pid"); [ -n "$now" ]; do
    used=$now
    echo "$used" >"$(log "$t").cpu"
    if [ "$used" -ge "$seconds" ]; then kill -INT "$pid" 2>/dev/null || true; break; fi
    sleep 5
  done
}

if [ $mode = smoke ]; then
  echo "fuzz: smoke run of ${#targets[@]} targets, seed $seed, max_len $max_len, $parallel at a time"
else
  echo "fuzz: ${seconds} CPU seconds per target for ${targets[*]}, seed $seed, max_len $max_len, $parallel at a time"
fi

status=0
report() {
  local t=$1 rc=$2 summary
  if [ $mode = smoke ]; then
    summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$(log "$t")" | tail -n1 | tr -s '\t ' ' ' || true)
  else
    # CPU time, then the last status line (inputs run, coverage, corpus).
    summary="cpu $(cat "$(log "$t").cpu" 2>/dev/null || echo '?')s; $(grep -E '^#[0-9]+[[:space:]].*cov:' "$(log "$t")" | tail -n1 | tr -s '\t ' ' ' || true)"
  fi
  if [ "$rc" = 0 ]; then
    printf 'fuzz: %-16s ok   %s\n' "$t" "$summary"
  else
    status=1
    printf 'fuzz: %-16s FAILED (exit %s); log %s\n' "$t" "$rc" "$(log "$t")"
    tail -n 40 "$(log "$t")" | sed 's/^/    /'
    echo "    reproduce: $out/fuzz/fuzz_$t <file from $out/artifacts/$t/>"
  fi
}

# Up to $parallel targets at a time, reported in the order they were given.
pids=()
names=()
wait_first() {
  local rc=0
  wait "${pids[0]}" || rc=$?
  report "${names[0]}" "$rc"
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
  [ ${#pids[@]} -lt "$parallel" ] || wait_first
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
while [ ${#pids[@]} -gt 0 ]; do wait_first; done

[ $status = 0 ] && echo "fuzz: no findings" || echo "fuzz: findings above" >&2
exit $status
