#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the Linux and the
# Windows build, runs the native tests and the Windows tests under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh
echo "== build: native"
cmake --preset native >/dev/null
cmake --build --preset native
echo "== build: win32"
cmake --preset win32 >/dev/null
cmake --build --preset win32

eval "$(scripts/wine-env.sh start)"
if [ "${SFX_WINE_OWNER:-0}" = 1 ]; then trap 'scripts/wine-env.sh stop' EXIT; fi

status=0
echo "== tests: native"
ctest --preset native || status=1
echo "== fuzz smoke (libFuzzer, fixed seed)"
scripts/fuzz.sh --smoke || status=1
echo "== tests: win32 (under Wine)"
ctest --preset win32 || status=1
exit $status
