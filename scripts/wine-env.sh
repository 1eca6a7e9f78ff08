#!/usr/bin/env bash
# Wine for the project's tests: one project-owned prefix, initialised once
# and reused; one wineserver kept alive for a whole test run; a private
# Xvfb display so that windows and message boxes work without any user
# display.
#   eval "$(scripts/wine-env.sh start)"   # prints the exports to use
#   scripts/wine-env.sh stop
# SFX_WINE_OWNER=1 in the exports tells that this call started the display,
# so that the caller knows it should stop them again.
set -euo pipefail

cache=${SFX_CACHE:-/var/cache/sfxstub}
export WINEPREFIX=${SFX_WINEPREFIX:-$cache/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
state=$cache/wine-env
mkdir -p "$cache" "$state"

log() { printf 'wine-env: %s\n' "$*" >&2; }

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
    wineserver -p </dev/null >/dev/null 2>&1 || true
    setsid wine wineboot </dev/null >/dev/null 2>&1 || true
    cat <<OUT
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY='$DISPLAY' SFX_WINE_OWNER=$owner
OUT
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    if [ -f "$state/xvfb.pid" ]; then
      kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
      rm -f "$state/xvfb.pid" "$state/display"
    fi
    ;;
  *)
    echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
