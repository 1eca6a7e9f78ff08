#!/usr/bin/env bash
# The main job on the built-in demo: builds the stub and runs it under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target sfxstub winrun >/dev/null
eval "$(scripts/wine-env.sh start)"
if [ "${SFX_WINE_OWNER:-0}" = 1 ]; then trap 'scripts/wine-env.sh stop' EXIT; fi

winpath() { printf 'Z:%s' "$(realpath "$1")" | tr / '\\'; }
stub=$(winpath build/win32/src/sfxstub/sfxstub.exe)
winrun=build/win32/tools/winrun.exe
temp=$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
temp_unix=$(winepath -u "$temp" 2>/dev/null)

run() {
  echo "\$ sfxstub.exe $*"
  wine "$winrun" "$stub" "$@" 2>/dev/null || true
  echo "  left in $temp: $(ls -A "$temp_unix" 2>/dev/null | grep -c '_nv_sfx' || true) working directories"
}

echo "== The stub alone, with no archive appended: opening the archive fails (step 0)"
run /silent
echo
echo "== The same for an installer host: the code is mapped"
run /silent /msi
echo
echo "== Hand-off: a copy of the stub runs from the working directory with \" /silent\""
run /Autorun /silent
