# shellcheck shell=bash
# Checks shared by the install tests; sourced. Each failure calls `fail`.

# "W H" of a PNG file, or nothing when it is not one.
png_size() {
  [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || return 0
  local b
  read -ra b < <(od -An -tu1 -j16 -N8 "$1")
  echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3])) $(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}

# The icons under <root>/share/icons/hicolor: a PNG of its folder's size each.
check_icons() {
  local s f
  for s in 32 128 256; do
    f=$1/share/icons/hicolor/${s}x${s}/apps/studio.vesko.deck.png
    [ -f "$f" ] || fail "no icon $f"
    [ "$(png_size "$f")" = "$s $s" ] || fail "$f is not a $s x $s PNG ($(file -b "$f"))"
  done
}

# The desktop entry <file> passes desktop-file-validate and starts <Exec value>.
check_entry() {
  local entry=$1 exec=$2 out
  [ -f "$entry" ] || fail "no desktop entry $entry"
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refuses the entry: $out"
  [ -z "$out" ] || echo "desktop-file-validate: $out"
  grep -qx 'Type=Application' "$entry" || fail "the entry is not an application: $(cat "$entry")"
  grep -qx 'Name=Vesko Studio' "$entry" || fail "the entry's name: $(cat "$entry")"
  grep -qxF "Exec=$exec" "$entry" || fail "the entry's Exec is not $exec: $(cat "$entry")"
  grep -qx 'Icon=studio.vesko.deck' "$entry" || fail "the entry's icon: $(cat "$entry")"
  ! grep -q '^Categories=' "$entry" || fail "the entry names a category: $(cat "$entry")"
}
