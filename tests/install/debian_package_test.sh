#!/usr/bin/env bash
# The Debian package of the built program: CPack builds it; it holds the program
# in /usr/bin, the desktop entry (starting /usr/bin/vesko-studio) and the icons;
# its control file depends on the package of every library the program links.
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
  ./usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/studio.vesko.deck.png; do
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
echo "debian package: ok ($(basename "$deb"), depends on $(wc -w <<<"$needed") libraries' packages)"
