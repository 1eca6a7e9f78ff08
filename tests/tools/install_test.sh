#!/usr/bin/env bash
# cmake --install of a build into a fresh prefix: exactly the files that a
# release ships and no private key. For the native build also the manual
# page (rendered without a warning) and the bash completion (in a plain bash,
# without the bash-completion package).
#   install_test.sh native|win32 BUILD_DIR SOURCE_DIR WORK_DIR
set -uo pipefail
kind=$1 build=$2 src=$3 work=$(realpath -m "$4")
prefix=$work/prefix

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install $build"
  exit 1
fi

# The installed files, exactly: a key, a library or a test program that
# slips in shows up here.
# The CMake package: shared files, and the part of each build.
package="share/sfxstub/cmake/sfxstubConfig.cmake share/sfxstub/cmake/sfxstubConfigVersion.cmake
  share/sfxstub/cmake/SfxstubSetup.cmake share/sfxstub/cmake/SfxstubStep.cmake
  share/sfxstub/cmake/SfxstubBuildSetup.cmake share/sfxstub/cmake/SfxstubCPack.cmake
  share/sfxstub/cmake/sfxstub-$kind.cmake"
case $kind in
  native) expected="bin/sfxpack share/bash-completion/completions/sfxpack share/man/man1/sfxpack.1 $package" ;;
  win32) expected="bin/sfxpack.exe share/sfxstub/sfxstub.exe share/sfxstub/sfxstub.exe.sha256 $package" ;;
  *) echo "usage: $0 native|win32 BUILD_DIR SOURCE_DIR WORK_DIR" >&2; exit 2 ;;
esac
expected=$(printf '%s\n' $expected | sort | tr '\n' ' ')
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$installed" = "$expected" ] || fail "installed: $installed; expected: $expected"

# No private key, in any form: no PEM block of one (the tool itself names
# the block labels it reads, so a bare "PRIVATE KEY" is no finding), no file
# that is one of the key files of the tree.
found=$(grep -rlE -- '-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY-----' "$prefix")
[ -z "$found" ] || fail "private key blocks in: $found"
while IFS= read -r key; do
  while IFS= read -r file; do
    cmp -s "$key" "$file" && fail "$file is the key file $key"
  done < <(find "$prefix" -type f)
done < <(find "$src/keys" -type f -name '*.pem')

if [ "$kind" = win32 ]; then
  [ "$failures" = 0 ] && echo "installed: $installed" && exit 0
  echo "$failures failure(s)"
  exit 1
fi

sfxpack=$prefix/bin/sfxpack
"$sfxpack" --version >/dev/null || fail "the installed sfxpack does not run"

# The manual page: rendered by man and by groff with every warning on,
# without one; it holds every command, every option of each and the exit
# codes and environment of the main help.
page=$prefix/share/man/man1/sfxpack.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
rendered=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man warns: $(cat "$work/man.err")"
source_text=$(sed 's/\\-/-/g' "$page")
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT; do
  grep -q "^$heading\$" <<<"$rendered" || fail "the page has no $heading section"
done
for word in SOURCE_DATE_EPOCH SFXPACK_UNSIGNED SFXPACK_SIGNED "wrong command line"; do
  grep -qF "$word" <<<"$source_text" || fail "the page does not name $word"
done

# The options of a command as its help lists them: -x and --long names.
help_options() {
  "$sfxpack" help "$1" | sed -n '/^Options:$/,/^$/p' | grep -oE '^  -[^ ]+' |
    tr ',' '\n' | tr -d ' '
}
commands=$("$sfxpack" help | sed -n '/^commands:$/,/^$/p' | grep -oE '^  [a-z]+' | tr -d ' ')
[ -n "$commands" ] || fail "sfxpack help lists no commands"

# The completion, in a bash without any startup file: the words offered for
# the command line whose last word is being completed.
completion=$prefix/share/bash-completion/completions/sfxpack
complete_words() {
  (cd "$work/files" && bash --norc --noprofile -c '
    source "$1" || exit 1
    [ "$(complete -p sfxpack)" = "complete -F _sfxpack sfxpack" ] || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _sfxpack
    [ ${#COMPREPLY[@]} = 0 ] || printf "%s\n" "${COMPREPLY[@]}"' completion "$completion" "$@") | sort | tr '\n' ' '
}
mkdir -p "$work/files/folder" "$work/files/setups"
touch "$work/files/setup.exe" "$work/files/stub.exe"

# command line (the shell's words, the last one being completed) | expected
cases=(
  "sfxpack bu|build"
  "sfxpack build --ma|--main --main-method"
  "sfxpack build --main-method |lzma zlib"
  "sfxpack build --method = l|lzma"
  "sfxpack build --stub st|stub.exe"
  "sfxpack build --name |"
  "sfxpack verify se|setup.exe setups"
  "sfxpack extract setup.exe -d |folder setups"
  "sfxpack extract setup.exe --directory = f|folder"
  "sfxpack help v|verify"
  "sfxpack --v|--version"
)
for row in "${cases[@]}"; do
  line=${row%%|*} want=${row#*|}
  read -ra words <<<"$line"
  [ "${line: -1}" = " " ] && words+=("")
  got=$(complete_words "${words[@]}")
  [ "$got" = "$want${want:+ }" ] || fail "completing '$line': got '$got', expected '$want'"
done
# Every option of every command, as its help lists it.
for command in $commands; do
  offered=" $(complete_words sfxpack "$command" -)"
  for option in $(help_options "$command"); do
    case $offered in *" $option "*) ;; *) fail "completing '$command -': $option is missing" ;; esac
    grep -qF -- "$option" <<<"$source_text" || fail "the page does not name $command $option"
  done
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "installed: $installed"
