#!/usr/bin/env bash
# Builds the .deb from an existing build and checks it as a user's machine
# would: dpkg-deb reads its control data and contents, and the unpacked
# orvane-fendix starts (page server on loopback, as on a machine without a
# display) and stops on SIGTERM.
# Usage: deb_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/orvane-deb-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

deb=$("$src/scripts/package" --no-build --build-dir "$build" --out "$work/out")
[ "$(basename "$deb")" = OrvaneFendix-x86_64.deb ] || [ "$(basename "$deb")" = OrvaneFendix-aarch64.deb ]

info=$(dpkg-deb --info "$deb")
grep -q '^ Package: orvane-fendix$' <<<"$info"
grep -q '^ Depends: .*libc6' <<<"$info"
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/orvane-fendix ./usr/bin/orvane-archive ./usr/bin/orvane-backup \
            ./usr/share/applications/orvane-fendix.desktop \
            ./usr/share/icons/hicolor/scalable/apps/orvane-fendix.svg; do
  grep -q " $path\$" <<<"$contents" || { echo "missing $path" >&2; exit 1; }
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/orvane-fendix$' <<<"$contents"

dpkg -x "$deb" "$work/x"
mkdir -p "$work/home" "$work/run"
chmod 0700 "$work/run"
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  ORVANE_UI_ADDRESS=127.0.0.1:0 ORVANE_FENDIX_LOCAL_ADDRESS=127.0.0.1:0 \
  "$work/x/usr/bin/orvane-fendix" 2>"$work/log" &
pid=$!
for _ in $(seq 1 200); do
  if grep -q 'страницы: http://127.0.0.1:' "$work/log"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then cat "$work/log" >&2; exit 1; fi
  sleep 0.1
done
grep -q 'страницы: http://127.0.0.1:' "$work/log" || { cat "$work/log" >&2; exit 1; }
kill -TERM "$pid"
wait "$pid"
pid=
echo "package ok: $deb"
