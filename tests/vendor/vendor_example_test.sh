#!/usr/bin/env bash
# The vendor example (examples/vendor) against a fresh install prefix of the
# native and the Windows build: its setup made by sfxstub_add_setup and by
# cpack, both checked with sfxpack verify --json; one run under Wine and
# what its setup program received; made again only when an input, the stub
# or the tool changes, and the same bytes when made again; the mistakes a
# vendor's CMake code can make, refused at configure time or by cpack.
#   vendor_example_test.sh NATIVE_BUILD WIN32_BUILD SOURCE_DIR WORK_DIR
set -uo pipefail
native=$(realpath "$1") win32=$(realpath "$2") src=$(realpath "$3") work=$(realpath -m "$4")
prefix=$work/prefix
export SOURCE_DATE_EPOCH=1700000000

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s); the work folder $work is kept"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
# Runs a command quietly; on failure shows its output and stops the test.
run() {
  if ! "$@" >"$work/last.log" 2>&1; then
    cat "$work/last.log"
    fail "$*"
    finish
  fi
}
# Text as one line, blanks and line breaks each squeezed to one blank (CMake
# wraps its messages).
flat() { tr -s ' \n' ' '; }
# A JSON field of sfxpack's output, by a Python expression over `j`.
json() { python3 -c "import json,sys; j=json.load(sys.stdin); v=($1); print(v)"; }

rm -rf "$work"
mkdir -p "$work"
run cmake --install "$native" --prefix "$prefix"
run cmake --install "$win32" --prefix "$prefix"
sfxpack=$prefix/bin/sfxpack
package=$prefix/share/sfxstub/cmake

# The example, copied so that touching its inputs leaves the tree alone.
cp -r "$src/examples/vendor" "$work/src"
build=$work/build
configure() {
  cmake -S "$work/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw32.cmake" \
    -Dsfxstub_DIR="$package" -DEXAMPLE_KEY="$src/keys/demo/slot1-private.pem" "$@"
}
run configure
setup=$build/ExampleSetup.exe

# --- the function: built, verified, rebuilt only when an input changes.
run cmake --build "$build"
[ -f "$setup" ] || fail "no $setup after the build"
first=$(sha256sum <"$setup")
verdict=$("$sfxpack" verify --json "$setup")
[ "$(json 'j["ok"], j["verdict"], j["storedFiles"]' <<<"$verdict")" = "(True, 'accepted', 5)" ] ||
  fail "sfxpack verify --json of the function's setup: $verdict"
listing=$("$sfxpack" list --json "$setup")
names=$(json '" ".join(f["name"] + ":" + f["form"] for f in j["files"])' <<<"$listing")
[ "$names" = "ReadMe.txt:file core.dat:package strings.dat:package Repair.exe:package Setup.ini:text" ] ||
  fail "stored files of the function's setup: $names"
[ "$(json 'j["sfxName"]' <<<"$listing")" = "Example 1.0" ] || fail "setup name: $listing"

# (what is touched | is the setup made again)
rows=(
  "nothing|no"
  "$work/src/setup.ini|yes"
  "$work/src/payload/core.dat|yes"
  "$work/src/setup.cpp|yes"
  "$prefix/share/sfxstub/sfxstub.exe|yes"
  "$prefix/bin/sfxpack|yes"
  "$work/src/CMakeLists.txt|no"
)
for row in "${rows[@]}"; do
  touched=${row%%|*} expected=${row#*|}
  [ "$touched" = nothing ] || touch "$touched"
  run cmake --build "$build"
  if grep -q "Making and verifying the setup ExampleSetup.exe" "$work/last.log"; then made=yes; else made=no; fi
  [ "$made" = "$expected" ] || fail "after touching $touched the setup was made again: $made (expected $expected)"
done
# With SOURCE_DATE_EPOCH the same bytes on every build.
[ "$(sha256sum <"$setup")" = "$first" ] || fail "the setup made again differs from the first"
rm "$setup"
run cmake --build "$build"
[ "$(sha256sum <"$setup")" = "$first" ] || fail "the setup made afresh differs from the first"

# --- cpack: the install tree's files, the payload component packed.
(cd "$build" && run cpack)
cpacked=$build/Example-1.0-win32.exe
[ -f "$cpacked" ] || fail "cpack wrote no $cpacked"
verdict=$("$sfxpack" verify --json "$cpacked")
[ "$(json 'j["ok"], j["verdict"]' <<<"$verdict")" = "(True, 'accepted')" ] ||
  fail "sfxpack verify --json of the cpack setup: $verdict"
names=$("$sfxpack" list --json "$cpacked" | json '" ".join(f["name"] + ":" + f["form"] for f in j["files"])')
[ "$names" = "core.dat:package strings.dat:package ReadMe.txt:file" ] ||
  fail "stored files of the cpack setup: $names"

# --- under Wine: the stub runs the setup program with the template's
# command line and the stored files beside it, and ends with its code.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
log=$work/setup.log
rc=0
VENDOR_SETUP_LOG=$(winpath "$log") "$src/cmake/wine-run" "$setup" /silent /lang=en >"$work/wine.log" 2>&1 || rc=$?
[ "$rc" = 7 ] || fail "the setup under Wine ended with $rc, expected the setup program's 7 ($(cat "$work/wine.log"))"
if [ -f "$log" ]; then
  received=$(tr -d '\r' <"$log")
  grep -qE '^command line: .* /sfx /sfxstorage "[^"]+" /silent /lang=en .*/sfxname "Example 1.0"$' <<<"$received" ||
    fail "the setup program's command line: $received"
  # The read-me is stored as it is; packages stay packed for the setup program.
  for file in "ReadMe.txt $(stat -c %s "$work/src/docs/ReadMe.txt")" "core.dat [0-9]+" \
              "strings.dat [0-9]+" "Setup.ini [0-9]+"; do
    grep -qE "^file: $file\$" <<<"$received" || fail "the setup program saw no $file beside it: $received"
  done
else
  fail "the setup program wrote no log"
fi

# --- mistakes, refused at configure time with a message that names them.
# A small project of its own per case: find_package and one call.
mistake() {
  local dir=$work/mistake
  rm -rf "$dir" && mkdir -p "$dir/in/sub"
  touch "$dir/main.exe" "$dir/a.dat" "$dir/in/b.dat" "$dir/in/sub/c.dat" "$dir/A.DAT"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(mistake LANGUAGES NONE)\n%s\n' "$1" >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" -Dsfxstub_DIR="${2:-$package}" "${@:3}" 2>&1
}
key=$src/keys/demo/slot1-private.pem
call="find_package(sfxstub CONFIG REQUIRED)
sfxstub_add_setup(s KEY $key MAIN main.exe"
# CMake code | what the refusal says
cases=(
  "$call PACK missing.dat)|the PACK input $work/mistake/missing.dat does not exist"
  "$call)
sfxstub_add_setup(t KEY $key MAIN nothing.exe)|MAIN $work/mistake/nothing.exe is not a file"
  "$call PACK a.dat FILES A.DAT)|two inputs are stored under the name 'a.dat' (names are compared without case, as Windows compares them): FILES A.DAT and PACK a.dat"
  "$call PACK a.dat TEXTS in/b.dat=a.dat)|two inputs are stored under the name 'a.dat' (names are compared without case, as Windows compares them): PACK a.dat and TEXTS in/b.dat=a.dat"
  "$call PACK in)|the folder $work/mistake/in holds the folder $work/mistake/in/sub; the stub creates no folders"
  "$call METHOD bzip2 PACK a.dat)|METHOD is 'bzip2'; it is zlib or lzma"
)
for row in "${cases[@]}"; do
  code=${row%%|*} want=${row#*|}
  out=$(mistake "$code")
  if ! grep -qF -- "$want" <<<"$(flat <<<"$out")"; then
    fail "configuring <<$code>> did not say '$want': $out"
  fi
done

# A stub and a tool of different key tables, or of different versions:
# the package is not found, and the message says why.
cp -r "$prefix" "$work/other"
part=$work/other/share/sfxstub/cmake/sfxstub-win32.cmake
sed -i 's/SHA256:[0-9a-f]*;/SHA256:0000;/' "$part"
out=$(mistake "find_package(sfxstub CONFIG REQUIRED)" "$work/other/share/sfxstub/cmake" | flat)
grep -qF "were built with different key tables" <<<"$out" || fail "a stub of other keys was not refused: $out"
grep -qF "slot 0 stub SHA256:0000 tool SHA256:" <<<"$out" || fail "the refusal does not show the stub's keys: $out"
cp "$prefix/share/sfxstub/cmake/sfxstub-win32.cmake" "$part"
sed -i 's/_sfxstub_win32_version "[^"]*"/_sfxstub_win32_version "0.9"/' "$part"
out=$(mistake "find_package(sfxstub CONFIG REQUIRED)" "$work/other/share/sfxstub/cmake" | flat)
grep -qF "is version 0.9, but the packaging tool" <<<"$out" || fail "a stub of another version was not refused: $out"
# Installed apart: found through the hint, and not without it.
rm -rf "$work/other"
mkdir -p "$work/native" "$work/windows"
run cmake --install "$native" --prefix "$work/native"
run cmake --install "$win32" --prefix "$work/windows"
out=$(mistake "find_package(sfxstub CONFIG REQUIRED)" "$work/native/share/sfxstub/cmake" | flat)
grep -qF "set SFXSTUB_WINDOWS_PREFIX to the prefix that holds it" <<<"$out" ||
  fail "a native install alone did not name SFXSTUB_WINDOWS_PREFIX: $out"
out=$(mistake "find_package(sfxstub CONFIG REQUIRED)
message(STATUS \"stub=\${SFXSTUB_STUB}\")" "$work/native/share/sfxstub/cmake" -DSFXSTUB_WINDOWS_PREFIX="$work/windows")
echo "$out" | grep -qF "stub=$work/windows/share/sfxstub/sfxstub.exe" ||
  fail "SFXSTUB_WINDOWS_PREFIX did not find the stub: $out"

# A setup that cannot be made right fails the build and leaves nothing: the key
# of slot 3, which signs only texts and which build refuses.
cat >>"$work/src/CMakeLists.txt" <<EOS
sfxstub_add_setup(BadSetup MAIN example_setup KEY "$src/keys/demo/slot3-private.pem" EXCLUDE_FROM_ALL)
EOS
run configure
if cmake --build "$build" --target BadSetup >"$work/bad.log" 2>&1; then
  fail "a setup signed with the key of slot 3 was built"
fi
ls "$build"/BadSetup.exe* >/dev/null 2>&1 && fail "the failed setup left $(ls "$build"/BadSetup.exe*)"

# A code-signed setup: the signer runs in the project's source folder, the
# setup verifies with its code signature in place.
run openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/src/cs-key.pem" -out "$work/src/cs-cert.pem" \
  -days 30 -subj "/CN=Throwaway code signing" -addext extendedKeyUsage=codeSigning
cat >>"$work/src/CMakeLists.txt" <<'EOS'
sfxstub_add_setup(SignedSetup MAIN example_setup KEY "${EXAMPLE_KEY}" EXCLUDE_FROM_ALL
  CODESIGN [[osslsigncode sign -certs cs-cert.pem -key cs-key.pem -h sha256 -in "$SFXPACK_UNSIGNED" -out "$SFXPACK_SIGNED"]])
EOS
run configure
run cmake --build "$build" --target SignedSetup
verdict=$("$sfxpack" verify --json "$build/SignedSetup.exe")
[ "$(json 'j["ok"], j["codeSignature"]["wellFormed"]' <<<"$verdict")" = "(True, True)" ] ||
  fail "sfxpack verify --json of the code-signed setup: $verdict"
run osslsigncode verify -CAfile "$work/src/cs-cert.pem" "$build/SignedSetup.exe"

# cpack refuses an install tree with folders, naming them.
dir=$work/folders
mkdir -p "$dir"
touch "$dir/setup.exe" "$dir/data.dat"
cat >"$dir/CMakeLists.txt" <<EOS
cmake_minimum_required(VERSION 3.25)
project(folders VERSION 1.0 LANGUAGES NONE)
find_package(sfxstub CONFIG REQUIRED)
install(FILES setup.exe DESTINATION .)
install(FILES data.dat DESTINATION data)
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT "\${SFXSTUB_CPACK_SCRIPT}")
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_SFXSTUB_MAIN setup.exe)
set(CPACK_SFXSTUB_KEY "$key")
include(CPack)
EOS
run cmake -S "$dir" -B "$dir/build" -Dsfxstub_DIR="$package"
if (cd "$dir/build" && cpack) >"$work/folders.log" 2>&1; then
  fail "cpack made a setup from a tree with folders"
fi
grep -qF "the install tree holds folders (data/), but the stub creates no folders" <<<"$(flat <"$work/folders.log")" ||
  fail "cpack's refusal of folders: $(cat "$work/folders.log")"

finish
