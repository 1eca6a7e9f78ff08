#!/usr/bin/env bash
# The main job on the built-in demo: builds the stub, the packaging tool and
# the demo setup program, packs a setup with the demo key, runs it under
# Wine and shows what the setup program received and what the stub left.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh
echo "== building the stub, the demo setup program and the packaging tool"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target sfxstub demo_setup winrun >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target sfxpack >/dev/null
eval "$(scripts/wine-env.sh start)"
if [ "${SFX_WINE_OWNER:-0}" = 1 ]; then trap 'scripts/wine-env.sh stop' EXIT; fi

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/payload" "$demo/out"
winpath() { printf 'Z:%s' "$(realpath -m "$1")" | tr / '\\'; }

# A small payload of the demo's own: a data file, a text file and a file
# stored as it is.
head -c 200000 /usr/bin/cmake > "$demo/payload/core.dat"
printf '[setup]\r\nedition=demo\r\nlanguage=en\r\n' > "$demo/payload/setup.ini"
printf 'This file is stored as it is.\n' > "$demo/payload/readme.txt"

echo "== packing build/demo/out/DemoSetup.exe with the demo key (slot 1)"
export SOURCE_DATE_EPOCH=1700000000
build/native/tools/sfxpack/sfxpack build \
  --stub build/win32/src/sfxstub/sfxstub.exe \
  --main build/win32/demo/demo_setup.exe --main-method lzma \
  --pack "$demo/payload/core.dat" --method lzma \
  --text "$demo/payload/setup.ini" \
  --file "$demo/payload/readme.txt" \
  --name "sfxstub demo" \
  --cmdline '/sfx /sfxstorage "%TMPPATH%" %CMDLINE%' \
  --key keys/demo/slot1-private.pem -o "$demo/out/DemoSetup.exe"
build/native/tools/sfxpack/sfxpack verify "$demo/out/DemoSetup.exe"
build/native/tools/sfxpack/sfxpack list "$demo/out/DemoSetup.exe"

temp=$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
temp_unix=$(winepath -u "$temp" 2>/dev/null)
echo
echo "== running DemoSetup.exe /lang=en under Wine"
echo "   (the demo setup program asks once to be started again with 0x20000010)"
echo "   (the progress window shows on the private display $DISPLAY; winrun saves a picture of it)"
rc=0
SFX_DEMO_LOG=$(winpath "$demo/setup.log") SFX_DEMO_EXITS=0x20000010,0 SFX_DEMO_HOLD_MS=2500 \
  wine build/win32/tools/winrun.exe --shot "$(winpath "$demo/out/window.bmp")" \
  "$(winpath "$demo/out/DemoSetup.exe")" /lang=en 2>/dev/null || rc=$?
if [ -f "$demo/out/window.bmp" ]; then
  convert "$demo/out/window.bmp" "$demo/out/window.png" && rm -f "$demo/out/window.bmp"
  echo "   the progress window: $demo/out/window.png"
fi

echo
echo "== what the setup program received"
awk '
  /^run /     { print ""; print "run " $2 " of the setup program:" }
  /^cmdline / { sub(/^cmdline /, ""); print "  command line: " $0 }
  /^exe /     { sub(/^exe /, ""); print "  started as:   " $0 }
  /^file /    { printf "  file beside it: %-18s %8d bytes, time %s\n", $2, $3, strftime("%Y-%m-%d %H:%M:%S UTC", $4, 1) }
' "$demo/setup.log"
echo
echo "== afterwards"
left=$(ls -A "$temp_unix" 2>/dev/null | grep -c '^_nv_sfx' || true)
echo "working directories left in $temp: $left"
[ "$rc" = 0 ] && [ "$left" = 0 ] && echo "demo: done"
