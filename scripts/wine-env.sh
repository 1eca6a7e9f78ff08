#!/usr/bin/env bash
# Wine for the project's tests: one project-owned prefix, initialised once
# and reused; one wineserver kept alive for a whole test run; a private
# Xvfb display so that windows and message boxes work without any user
# display.
#   eval "$(scripts/wine-env.sh start)"   # prints the exports to use
#   scripts/wine-env.sh stop
# SFX_WINE_OWNER=1 in the exports tells that this call started the display,
# so that the caller knows it should stop them again.
#
# SFX_CACHE (default /var/cache/sfxstub) holds the prefix (wine/) and this
# script's state (wine-env/); SFX_WINEPREFIX names another prefix.
#
# stop ends only what start started: the display start launched, and the
# wineserver start launched itself, known by the pid, start time and prefix
# that start wrote down in the state folder. A server that was running
# already when start came, or that someone else started since, serves other
# people's programs too: it is left running, with a message.
set -euo pipefail

cache=${SFX_CACHE:-/var/cache/sfxstub}
export WINEPREFIX=${SFX_WINEPREFIX:-$cache/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
state=$cache/wine-env
mkdir -p "$cache" "$state"

log() { printf 'wine-env: %s\n' "$*" >&2; }

# The prefix folder's device and inode: the key that start's records go by.
prefix_key() { stat -L -c '%D-%i' "$1" 2>/dev/null; }

# The pids of the wineservers that serve the prefix $1 (none or one). A
# wineserver holds its prefix folder open for as long as it runs; one that
# has ended holds nothing, even before it is reaped.
server_pids() {
  local key pid open
  key=$(prefix_key "$1") || return 0
  for pid in $(pgrep -x 'wineserver(32|64)?' || true); do
    open=$(stat -L -c '%D-%i' "/proc/$pid/fd/"* 2>/dev/null || true)
    if grep -qx "$key" <<<"$open"; then echo "$pid"; fi
  done
}

# The start time of process $1 (clock ticks since boot), which tells a
# process from a later one that got the same pid.
start_time() {
  local fields
  fields=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  fields=${fields##*) }
  read -ra fields <<<"$fields"
  echo "${fields[19]}"
}

# Starts a wineserver for $WINEPREFIX unless one runs, and writes down the
# one it started: "PID START-TIME PREFIX" in wineserver-KEY.
start_server() {
  local key record pid
  key=$(prefix_key "$WINEPREFIX")
  record=$state/wineserver-$key
  [ -z "$(server_pids "$WINEPREFIX")" ] || return 0
  rm -f "$record"
  # Exits with 0 only when this call became the server (2: one runs already).
  wineserver -p </dev/null >/dev/null 2>&1 || return 0
  pid=$(server_pids "$WINEPREFIX")
  [ -n "$pid" ] || return 0
  echo "$pid $(start_time "$pid") $WINEPREFIX" > "$record"
}

# Stops the wineservers that start wrote down, each only while it is still
# the process that start launched; says so for a server of $WINEPREFIX that
# it leaves running.
stop_servers() {
  local record pid started prefix
  for record in "$state"/wineserver-*; do
    [ -f "$record" ] || continue
    pid='' started='' prefix=''
    read -r pid started prefix < "$record" || true
    if [ -n "$pid" ] && [ -n "$prefix" ] && [ "$(start_time "$pid" || true)" = "$started" ] &&
       [ "$(server_pids "$prefix")" = "$pid" ]; then
      WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
      WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
    fi
    rm -f "$record"
  done
  for pid in $(server_pids "$WINEPREFIX"); do
    log "the wineserver $pid of $WINEPREFIX was not started by 'wine-env.sh start': left running"
  done
}

start_xvfb() {
  if [ -f "$state/display" ] && kill -0 "$(cat "$state/xvfb.pid" 2>/dev/null)" 2>/dev/null; then
    return
  fi
  local n
  for n in $(seq 91 140); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    echo $! > "$state/xvfb.pid"
    for _ in $(seq 50); do
      [ -e /tmp/.X11-unix/X$n ] && break
      sleep 0.1
    done
    echo ":$n" > "$state/display"
    return
  done
  log "no free X display"; exit 1
}

init_prefix() {
  if [ -f "$WINEPREFIX/.sfx-ready" ]; then return; fi
  log "creating the Wine prefix $WINEPREFIX (once)"
  rm -rf "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  # Without a window manager, managed windows make every close wait.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.sfx-ready"
}

case "${1:-}" in
  start)
    owner=0
    pgrep -x Xvfb >/dev/null 2>&1 && [ -f "$state/display" ] || owner=1
    start_xvfb
    export DISPLAY=$(cat "$state/display")
    init_prefix
    # One server for the whole run; Wine's services started once, detached
    # from our pipes, so that no test pays the cold start or waits on them.
    start_server
    setsid wine wineboot </dev/null >/dev/null 2>&1 || true
    cat <<OUT
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY='$DISPLAY' SFX_WINE_OWNER=$owner
OUT
    ;;
  stop)
    stop_servers
    if [ -f "$state/xvfb.pid" ]; then
      # Only while that pid is still the display start launched.
      pid=$(cat "$state/xvfb.pid")
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]; then kill "$pid" 2>/dev/null || true; fi
      rm -f "$state/xvfb.pid" "$state/display"
    fi
    ;;
  *)
    echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
