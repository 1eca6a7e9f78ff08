#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing sfxstub.
# Idempotent: a second run on the same machine only checks and returns.
# Must run as root when something is missing. Stops at the first failing command.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${SFX_CACHE:-/var/cache/sfxstub}
say() { printf 'bootstrap: %s\n' "$*"; }
trap 'echo "bootstrap: failed: $BASH_COMMAND" >&2' ERR

packages=(
  cmake ninja-build g++ pkg-config dpkg-dev xz-utils python3
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  libz-mingw-w64-dev zlib1g-dev lzma-dev liblzma-dev libcrypto++-dev
  libcli11-dev nlohmann-json3-dev
  googletest libgtest-dev libbenchmark-dev
  wine wine32:i386 wine64 xvfb xauth x11-utils imagemagick openssl osslsigncode
  clang libclang-rt-14-dev llvm-14
  groff-base man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

need_src=0
[ -f "$cache/cryptopp-src/.ready" ] || need_src=1

if [ ${#missing[@]} -gt 0 ] || [ $need_src = 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bootstrap: missing packages (${missing[*]:-none}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  updated=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "adding the i386 architecture (32-bit Wine)"
    dpkg --add-architecture i386
  fi
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    say "adding deb-src entries (Crypto++ sources for the Windows build)"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        > /etc/apt/sources.list.d/sfxstub-src.sources
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/sfxstub-src.list
    fi
  fi
  say "apt-get update"
  apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing: ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# Crypto++ sources for the mingw build; compiled by CMake into the build tree's cache.
if [ ! -f "$cache/cryptopp-src/.ready" ]; then
  say "fetching the Crypto++ source package into $cache"
  mkdir -p "$cache"
  rm -rf "$cache/cryptopp-src" "$cache/dl"
  mkdir -p "$cache/dl"
  (cd "$cache/dl" && apt-get source -qq libcrypto++ >/dev/null 2>&1 || apt-get source libcrypto++)
  src=$(find "$cache/dl" -maxdepth 1 -mindepth 1 -type d -name 'libcrypto++-*' | head -n1)
  [ -n "$src" ] && [ -f "$src/integer.cpp" ]
  mv "$src" "$cache/cryptopp-src"
  rm -rf "$cache/dl"
  touch "$cache/cryptopp-src/.ready"
fi

# Crypto++ as a static library for mingw, built once from those sources and
# kept in the cache, keyed by the flags below. Its own folder per build
# recipe (the tag in the name), so that a checkout with another recipe never
# replaces the library that a checkout beside it links. This recipe:
# - no file starts the C++ stream system: scripts/cryptopp-include/iostream
#   comes first on the include path (see there);
# - the three functions that use the C++ streams are left out of the copy of
#   the sources that is compiled (scripts/cryptopp-trim.py says why);
# - fat LTO objects: the stub's link (-flto) keeps only the functions it
#   reaches, every other link uses the ordinary code in the same objects.
cpp_dir=$cache/cryptopp-mingw-lto2
cpp_shim=$here/scripts/cryptopp-include
cpp_flags="-DNDEBUG -O2 -DCRYPTOPP_DISABLE_ASM -ffunction-sections -fdata-sections -flto -ffat-lto-objects"
cpp_trim=$here/scripts/cryptopp-trim.py
cpp_key="$(i686-w64-mingw32-g++-posix -dumpversion) $cpp_flags $(cat "$cpp_shim"/* "$cpp_trim" | sha256sum | cut -c1-16)"
if [ "$(cat "$cpp_dir/.key" 2>/dev/null)" != "$cpp_key" ]; then
  say "building Crypto++ for mingw into $cpp_dir (about 4 minutes, once)"
  build=$cache/cryptopp-build-lto2
  rm -rf "$build" "$cpp_dir"
  cp -r "$cache/cryptopp-src" "$build"
  python3 "$cpp_trim" "$build"
  make -C "$build" -f GNUmakefile-cross -j"$(nproc)" static \
    CXX=i686-w64-mingw32-g++-posix AR=i686-w64-mingw32-gcc-ar-posix \
    RANLIB=i686-w64-mingw32-gcc-ranlib-posix \
    CXXFLAGS="-I$cpp_shim $cpp_flags" >"$cpp_dir.log" 2>&1 \
    || { tail -n 30 "$cpp_dir.log" >&2; exit 1; }
  mkdir -p "$cpp_dir/include/cryptopp" "$cpp_dir/lib"
  cp "$build"/*.h "$cpp_dir/include/cryptopp/"
  cp "$build/libcryptopp.a" "$cpp_dir/lib/"
  rm -rf "$build"
  echo "$cpp_key" > "$cpp_dir/.key"
fi
# The template definitions behind the stub's own instances of Crypto++'s
# algebra templates (src/signature/cryptopp_templates.cpp).
[ -f "$cpp_dir/include/cryptopp/algebra.cpp" ] ||
  cp "$cache/cryptopp-src/algebra.cpp" "$cpp_dir/include/cryptopp/"

# LZMA SDK C sources as Debian installs them.
[ -f /usr/share/lzma/C/LzmaDec.c ] || [ -n "$(find /usr -name LzmaDec.c -path '*lzma*' -print -quit 2>/dev/null)" ]

say "ready (cache: $cache)"
