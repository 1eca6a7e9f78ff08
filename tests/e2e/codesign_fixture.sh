#!/usr/bin/env bash
# Makes the code-signed setups for the end-to-end test, on the Linux side
# where the code-signing tool runs: a setup as built, the same setup
# code-signed through `sfxpack codesign`, and one code-signed the wrong way
# round (the code signature added to the finished setup). Checks each with
# the code-signing tool and with `sfxpack verify`. The code-signing key and
# certificate are throwaway ones, made here.
# usage: codesign_fixture.sh SFXPACK STUB MAIN_PROGRAM DSA_KEY OUT_DIR
set -euo pipefail
sfxpack=$1 stub=$2 main=$3 key=$4 out=$5
fail() { echo "codesign fixture: $*" >&2; exit 1; }
[ -x "$sfxpack" ] || fail "no native sfxpack at $sfxpack (build the native preset first, or set SFX_HOST_SFXPACK)"

rm -rf "$out" && mkdir -p "$out" && cd "$out"
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -keyout cs-key.pem -out cs-cert.pem -days 2 \
  -subj "/CN=sfxstub test code signing" -addext "extendedKeyUsage=codeSigning" \
  -addext "keyUsage=digitalSignature" 2>/dev/null
signer='osslsigncode sign -certs cs-cert.pem -key cs-key.pem -h sha256 -in "$SFXPACK_UNSIGNED" -out "$SFXPACK_SIGNED" >/dev/null'

head -c 300000 < <(yes 'setup data') > data1.bin
head -c 20000 < <(seq 1 10000) > raw.dat
printf '[setup]\r\nedition=free\r\n' > setup.ini
SOURCE_DATE_EPOCH=1700000000 "$sfxpack" build --stub "$stub" --main "$main" --main-method lzma \
  --pack data1.bin=data1.pkg --method lzma --file raw.dat --text setup.ini \
  --name "Demo Setup" --cmdline '/sfx /sfxstorage "%TMPPATH%" /GetEdition:free /brandcode "A" %CMDLINE%' \
  --key "$key" -o plain.exe >/dev/null

cp plain.exe signed.exe
"$sfxpack" codesign signed.exe --key "$key" --signer "$signer"
osslsigncode verify -CAfile cs-cert.pem signed.exe > signed-osslsigncode.log || fail "osslsigncode refuses signed.exe"
"$sfxpack" verify signed.exe > signed-verify.log || fail "sfxpack verify refuses signed.exe"
grep -q "where the stub finds it" signed-verify.log || fail "sfxpack verify does not place the raw block"

osslsigncode sign -certs cs-cert.pem -key cs-key.pem -h sha256 -in plain.exe -out wrong.exe >/dev/null
osslsigncode verify -CAfile cs-cert.pem wrong.exe > wrong-osslsigncode.log || fail "osslsigncode refuses wrong.exe"
if "$sfxpack" verify wrong.exe > wrong-verify.log 2>&1; then fail "sfxpack verify accepts wrong.exe"; fi
grep -q "rewrote the PE header's checksum and certificate-table entry" wrong-verify.log \
  || fail "sfxpack verify does not say why wrong.exe is refused"
rm -f cs-key.pem
echo "codesign fixture: plain.exe, signed.exe and wrong.exe in $out"
