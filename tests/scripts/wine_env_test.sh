#!/usr/bin/env bash
# scripts/wine-env.sh stop ends only the wineserver that its start launched.
# Servers the script did not start stay up: one of another prefix, one that
# ran for the prefix before start came, and one started for the prefix after
# the recorded server had ended.
#   wine_env_test.sh SOURCE_DIR WORK_DIR CACHE
# The test's own prefix, CACHE/wine-test, is made once (half a minute) and
# kept; one run at a time uses it. The display and the script's state are
# the test's own, in WORK_DIR, so a running test environment is not touched.
set -uo pipefail
src=$1 work=$2 cache=$3
for tool in wine wineserver Xvfb flock; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
wine_env=$src/scripts/wine-env.sh

mkdir -p "$cache"
exec 9>"$cache/wine-test.lock"
flock 9
rm -rf "$work"
mkdir -p "$work/other" "$work/state"
export SFX_CACHE=$work/state SFX_WINEPREFIX=$cache/wine-test
ours=$SFX_WINEPREFIX
other=$work/other

failures=0
fail() {
  echo "FAIL ($scenario): $*"
  failures=$((failures + 1))
}

# The pid of the wineserver serving prefix $1, which holds that folder open;
# empty when none.
server_of() {
  local key pid open
  key=$(stat -L -c '%D-%i' "$1" 2>/dev/null) || return 0
  for pid in $(pgrep -x 'wineserver(32|64)?'); do
    open=$(stat -L -c '%D-%i' "/proc/$pid/fd/"* 2>/dev/null)
    grep -qx "$key" <<<"$open" && echo "$pid"
  done
  return 0
}

# Whether process $1 still runs (an ended one that is not reaped yet does not).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# A wineserver for prefix $1 started by the test itself; prints its pid.
start_own_server() {
  WINEPREFIX=$1 wineserver -p </dev/null >/dev/null 2>&1
  server_of "$1"
}

end_server() { WINEPREFIX=$1 wineserver -k >/dev/null 2>&1; WINEPREFIX=$1 wineserver -w >/dev/null 2>&1; }

cleanup() {
  "$wine_env" stop >/dev/null 2>&1
  end_server "$ours"
  end_server "$other"
  return 0
}
trap cleanup EXIT

env_start() { eval "$("$wine_env" start)"; }

scenario="setup"
end_server "$ours"
other_pid=$(start_own_server "$other")
[ -n "$other_pid" ] || { fail "no wineserver for the other prefix"; exit 1; }

scenario="the server start launched"
env_start || fail "start failed"
[ "${SFX_WINE_OWNER:-}" = 1 ] || fail "SFX_WINE_OWNER is '${SFX_WINE_OWNER:-}', not 1"
ours_pid=$(server_of "$ours")
xvfb_pid=$(cat "$SFX_CACHE/wine-env/xvfb.pid" 2>/dev/null)
[ -n "$ours_pid" ] || fail "start left no wineserver for its prefix"
[ "$ours_pid" != "$other_pid" ] || fail "start took the other prefix's server"
"$wine_env" stop 2>"$work/stop.err" || fail "stop failed"
[ -z "$ours_pid" ] || ! running "$ours_pid" || fail "the server start launched ($ours_pid) still runs"
[ -z "$(server_of "$ours")" ] || fail "a server of the prefix still runs"
[ -z "$xvfb_pid" ] || ! running "$xvfb_pid" || fail "the display start launched ($xvfb_pid) still runs"
running "$other_pid" || fail "the other prefix's server ($other_pid) was stopped"
[ ! -s "$work/stop.err" ] || fail "stop said: $(cat "$work/stop.err")"

scenario="a server that ran before start"
before_pid=$(start_own_server "$ours")
env_start || fail "start failed"
[ "$(server_of "$ours")" = "$before_pid" ] || fail "start replaced the running server"
"$wine_env" stop 2>"$work/stop.err" || fail "stop failed"
running "$before_pid" || fail "stop ended the server ($before_pid) it had not started"
grep -q "wineserver $before_pid .*not started by" "$work/stop.err" ||
  fail "stop did not say that it left the server running: $(cat "$work/stop.err")"
running "$other_pid" || fail "the other prefix's server ($other_pid) was stopped"
end_server "$ours"

scenario="a server started after the recorded one ended"
env_start || fail "start failed"
recorded_pid=$(server_of "$ours")
end_server "$ours"
later_pid=$(start_own_server "$ours")
if [ -z "$later_pid" ] || [ "$later_pid" = "$recorded_pid" ]; then fail "no new server for the prefix"; fi
"$wine_env" stop 2>"$work/stop.err" || fail "stop failed"
running "$later_pid" || fail "stop ended the server ($later_pid) started after its own had ended"
running "$other_pid" || fail "the other prefix's server ($other_pid) was stopped"
for record in "$SFX_CACHE"/wine-env/wineserver-*; do
  [ ! -e "$record" ] || fail "stop left its record $record"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "wine-env.sh stop ended only its own wineserver"
