#!/usr/bin/env bash
# scripts/install and scripts/uninstall, for one user without the checkout:
# into a prefix that already holds things of its own (named with a space and a
# quote, which the entry's Exec must quote), and into the default ~/.local of a
# fresh home. The entry and the icons are checked, the installed program is
# started from the prefix with the checkout hidden and shows its window and the
# page, and the removal leaves each prefix exactly as it was.
#
#   user_install_test.sh <source dir> <build dir> <close-window tool> <screenshot to keep>
set -uo pipefail
src=$(realpath "$1") build=$(realpath "$2") close=$3 shot=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "user install: $*" >&2
  exit 1
}
. "$src/tests/install/checks.sh"

# Every path, kind and mode under a folder, and every file's bytes.
snapshot() {
  (cd "$1" && find . -printf '%y %m %p\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}
install_into() {
  "$src/scripts/install" --from "$build" "$@" >"$tmp/out" 2>&1 || fail "install $*: $(cat "$tmp/out")"
}
uninstall_from() {
  "$src/scripts/uninstall" "$@" >"$tmp/out" 2>&1 || fail "uninstall $*: $(cat "$tmp/out")"
}

# 1. A prefix with folders and a file of its own.
prefix="$tmp/a user's prefix"
mkdir -p "$prefix/share/applications" "$prefix/bin"
echo '[Desktop Entry]' >"$prefix/share/applications/other.desktop"
before=$(snapshot "$prefix")
install_into --prefix "$prefix"
install_into --prefix "$prefix" # again: an install replaces its own files
program=$prefix/bin/vesko-studio
if [ ! -x "$program" ] || [ "$(head -c 4 "$program" | od -An -c | tr -d ' ')" != 177ELF ]; then
  fail "no installed program at $program"
fi
check_entry "$prefix/share/applications/studio.vesko.deck.desktop" "\"$program\""
check_icons "$prefix"

# Nothing in the program's data points into the checkout or the build.
for section in .rodata .data; do
  objcopy -O binary --only-section="$section" "$program" "$tmp/section" ||
    fail "cannot read $section of $program"
  for dir in "$src" "$build"; do
    ! grep -qaF "$dir" "$tmp/section" || fail "$program's $section names $dir"
  done
done

# Started from the prefix, from /, with the checkout and the build covered by
# empty folders where this machine lets a mount namespace hide them.
mkdir "$tmp/tools"
cp "$src/tests/shell/smoke.sh" "$close" "$tmp/tools/"
hidden=("$src")
case $build/ in "$src"/*) ;; *) hidden+=("$build") ;; esac
# shellcheck disable=SC2016 # expanded by the inner shell
hide='n=$1; shift; while [ "$n" -gt 0 ]; do mount -t tmpfs none "$1" || exit 97; shift; n=$((n - 1)); done'
run_hidden() {
  unshare -m sh -c "$hide"'; cd / && exec "$@"' sh "${#hidden[@]}" "${hidden[@]}" "$@"
}
smoke=("$tmp/tools/smoke.sh" "$program" "$tmp/tools/$(basename "$close")" "$tmp/installed.png")
if unshare -m sh -c "$hide" sh "${#hidden[@]}" "${hidden[@]}" 2>/dev/null; then
  run_hidden "${smoke[@]}" || fail "the installed program, the checkout hidden, did not show its window and page"
else
  echo "user install: no mount namespace here; the checkout stays in sight"
  (cd / && "${smoke[@]}") || fail "the installed program did not show its window and page"
fi
cp "$tmp/installed.png" "$shot"

uninstall_from --prefix "$prefix"
[ "$(snapshot "$prefix")" = "$before" ] ||
  fail "the removal did not leave the prefix as it was: $(diff <(echo "$before") <(snapshot "$prefix"))"

# 2. The default prefix, ~/.local, in a home that has none yet. A file in the
# way is refused before anything changes.
home=$tmp/home
mkdir -p "$home/.local/bin"
echo mine >"$home/.local/bin/vesko-studio"
before=$(snapshot "$home")
HOME=$home "$src/scripts/install" --from "$build" >"$tmp/out" 2>&1 &&
  fail "an install over a file of the user's own went ahead"
grep -q "vesko-studio exists and is not from an earlier install here" "$tmp/out" ||
  fail "the refusal does not say why: $(cat "$tmp/out")"
[ "$(snapshot "$home")" = "$before" ] || fail "a refused install changed the home"
rm -r "$home/.local"
before=$(snapshot "$home")
HOME=$home install_into
check_entry "$home/.local/share/applications/studio.vesko.deck.desktop" "$home/.local/bin/vesko-studio"
check_icons "$home/.local"
HOME=$home uninstall_from
[ "$(snapshot "$home")" = "$before" ] ||
  fail "the removal did not leave the home as it was: $(diff <(echo "$before") <(snapshot "$home"))"
# 3. From a build folder the installing user may read but not write: as nobody
# where nobody can read the checkout and the build, else as root with the build
# mounted read-only.
ro_install() {
  local home=$1
  shift
  "$@" env HOME="$home" "$src/scripts/install" --from "$build" >"$home.out" 2>&1 ||
    fail "install from a read-only build: $(cat "$home.out")"
  check_entry "$home/.local/share/applications/studio.vesko.deck.desktop" "$home/.local/bin/vesko-studio"
  check_icons "$home/.local"
  [ -f "$home/.local/share/doc/vesko-studio/copyright" ] || fail "no copyright file in the user's prefix"
  "$@" env HOME="$home" "$src/scripts/uninstall" >"$home.out" 2>&1 || fail "uninstall: $(cat "$home.out")"
  [ -z "$(ls -A "$home")" ] || fail "the removal left $(ls -A "$home") in the home"
}
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
home=$(mktemp -d)
trap 'rm -rf "$tmp" "$home" "$home.out"' EXIT
manifest_before=$(ls -l --time-style=+%s.%N "$build"/install_manifest.txt 2>&1)
if "${as_nobody[@]}" test -r "$build/cmake_install.cmake" -a -r "$src/scripts/install" -a ! -w "$build" 2>/dev/null; then
  chown 65534:65534 "$home"
  ro_install "$home" "${as_nobody[@]}"
elif unshare -m true 2>/dev/null; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  ro_install "$home" unshare -m sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' "$build"
else
  echo "user install: nobody cannot read this checkout and no mount namespace here: the read-only build is left out"
fi
[ "$(ls -l --time-style=+%s.%N "$build"/install_manifest.txt 2>&1)" = "$manifest_before" ] ||
  fail "the install wrote into the build folder"
echo "user install: ok"
