#!/usr/bin/env bash
# The committed packaging icons are exactly what their generator draws.
#
#   icons_test.sh <source dir>
set -euo pipefail
icons=$1/src/icons
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 "$icons/make_icons.py" "$tmp"
for f in 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico; do
  cmp "$icons/$f" "$tmp/$f" || { echo "icons: $f differs from make_icons.py's output" >&2; exit 1; }
done
[ "$(find "$tmp" -mindepth 1 | wc -l)" = 5 ] || { echo "icons: the generator wrote other files: $(ls "$tmp")" >&2; exit 1; }
echo "icons: ok"
