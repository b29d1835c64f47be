#!/usr/bin/env bash
# The Debian package of the built program: CPack builds it; it holds the program
# in /usr/bin, the desktop entry (starting /usr/bin/vesko-studio), the icons, the
# manual page, the changelog and a copyright file naming every npm package the
# page's build bundled; its control file depends on the package of every library
# the program links and recommends the page's fonts; and lintian finds nothing
# but what the placeholder maintainer and description give.
#
#   debian_package_test.sh <build dir>
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "debian package: $*" >&2
  exit 1
}
. "$src/tests/install/checks.sh"

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1 || fail "cpack failed: $(cat "$tmp/log")"
debs=("$tmp"/out/*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack made no single package: $(ls "$tmp/out")"
fi
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = vesko-studio ] || fail "the package is not named vesko-studio"
[ "$(dpkg-deb -f "$deb" Version)" = 0.4.0 ] || fail "the package's version: $(dpkg-deb -f "$deb" Version)"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}') || fail "dpkg-deb cannot list the package"
for path in ./usr/bin/vesko-studio ./usr/share/applications/studio.vesko.deck.desktop \
  ./usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/studio.vesko.deck.png \
  ./usr/share/man/man1/vesko-studio.1.gz ./usr/share/doc/vesko-studio/{copyright,changelog.gz}; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path: $contents"
done
mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb cannot unpack the package"
check_entry "$tmp/root/usr/share/applications/studio.vesko.deck.desktop" /usr/bin/vesko-studio
check_icons "$tmp/root/usr"

# Each library the program names: its Debian package is a dependency.
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the control file names no dependencies"
alternatives=${depends//|/,}
depended=$(awk -v RS=, '{print $1}' <<<"$alternatives")
needed=$(readelf -d "$build/vesko-studio" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "cannot read the libraries the program links"
declare -A path_of=()
queries=()
for lib in $needed; do
  path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64/ {print $NF; exit}')
  [ -n "$path" ] || fail "cannot find $lib"
  path_of[$lib]=$path
  queries+=("$path" "/usr${path#/usr}" "${path#/usr}")
done
# One query for all: dpkg reads its whole file database each time.
owners=$(dpkg -S "${queries[@]}" 2>/dev/null)
for lib in $needed; do
  path=${path_of[$lib]}
  pkg=$(awk -v a="$path" -v b="/usr${path#/usr}" -v c="${path#/usr}" \
    '{p = $NF} p == a || p == b || p == c {sub(/:.*/, "", $1); print $1; exit}' <<<"$owners")
  [ -n "$pkg" ] || fail "no Debian package holds $path"
  grep -qxF "$pkg" <<<"$depended" || fail "Depends lacks $pkg (for $lib): $depends"
done
# The page's fonts: without them its emoji labels are empty boxes.
relations=$(dpkg-deb -f "$deb" Depends Recommends | sed 's/^[A-Za-z-]*: //; s/[,|]/\n/g' | awk '{print $1}')
for font in fonts-inter fonts-noto-color-emoji; do
  grep -qxF "$font" <<<"$relations" || fail "neither Depends nor Recommends names $font: $(dpkg-deb -f "$deb" Depends Recommends)"
done

# The copyright file: a paragraph for each package the page's last build put in
# its bundles (as that build listed them), and at least the page's own runtime
# dependencies, with everything they depend on, as package-lock.json has them.
copyright=$tmp/root/usr/share/doc/vesko-studio/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable: $(head -n 3 "$copyright")"
bundled=$(python3 - "$src/dist-packages.json" "$src/web/package-lock.json" <<'PY'
import json, sys
listed = {p["name"]: p["source"] for p in json.load(open(sys.argv[1]))}
lock = json.load(open(sys.argv[2]))["packages"]
for key, meta in lock.items():
    if key and not meta.get("dev") and not meta.get("devOptional"):
        name = key.split("node_modules/")[-1]
        listed.setdefault(name, "node_modules/" + name)
for name, source in sorted(listed.items()):
    print(name, source)
PY
) || fail "cannot read the page's list of bundled packages"
[ -n "$bundled" ] || fail "the page's build bundled no package"
while read -r name source; do
  grep -qxF "Files: web/$source/*" "$copyright" || fail "the copyright file does not cover $name (web/$source)"
  grep -q "^Comment: $name [^ ]*, from npm" "$copyright" || fail "the copyright file does not name $name"
done <<<"$bundled"

# lintian: every error or warning but the three of the placeholder texts fails.
# Tags never end it: any other status is lintian's own failure.
lintian --fail-on none "$deb" >"$tmp/lintian" 2>&1 || fail "lintian failed: $(cat "$tmp/lintian")"
echo "lintian on $(basename "$deb"):"
grep -v '^running with root privileges' "$tmp/lintian"
unexpected=$(grep '^[EW]: ' "$tmp/lintian" |
  grep -vE '^(E: vesko-studio: malformed-contact Maintainer you|E: vesko-studio: extended-description-is-empty|W: vesko-studio: description-synopsis-starts-with-article)$')
[ -z "$unexpected" ] || fail "lintian: $unexpected"

echo "debian package: ok ($(basename "$deb"), depends on $(wc -w <<<"$needed") libraries' packages, $(wc -l <<<"$bundled") bundled npm packages in its copyright)"
