#!/bin/sh
# Makes the seed signatures of the cms_der fuzz target with the signing-tool
# stand-in (real OpenSSL signatures) and the openssl command for the shapes
# the tool never makes. Run from the source tree after building the
# stand-in: fuzz/make_cms_seeds.sh build/release
set -eu
build=${1:?build folder}
out=$(dirname "$0")/corpus/cms_der
store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
export ORVANE_FAKE_CSP_STORE="$store"
tool="$build/signing_tool"
mkdir -p "$out"
printf 'протокол испытаний\n' >"$store/data"
t=$("$tool/certmgr" -issue -subject "Иванов Иван")
sign() {
  "$tool/cryptcp" -sign -detached "$@" -cert -strict -umy -1 -errchain -thumbprint "$t" \
    "$store/data" "$store/out" >/dev/null
}
sign -cadesbes -der && cp "$store/out" "$out/basic.der"
sign -xlongtype1 -cadestsa http://tsa.test/tsp -stampchaincheck && cp "$store/out" "$out/time_stamped.der"
echo base64 >"$store/behaviour"
sign -cadesbes -der && cp "$store/out" "$out/base64_lines.txt"
rm "$store/behaviour"
openssl cms -sign -binary -nodetach -md sha256 -in "$store/data" -signer "$store/my/$t.crt" \
  -inkey "$store/my/$t.key" -outform DER -out "$out/attached.der"
openssl cms -sign -binary -md sha256 -in "$store/data" -signer "$store/my/$t.crt" -keyid \
  -inkey "$store/my/$t.key" -outform DER -out "$out/key_identifier.der"
head -c 100 "$out/basic.der" >"$out/truncated.der"
