#!/usr/bin/env bash
# Starts the real program on the current X display with a fresh data directory:
# the window "Vesko // Studio" shows at 1280 x 800 with the identifier as its
# class, "library.db" gets the schema, the page paints, and closing the window
# ends the program with status 0.
#
#   smoke.sh <program> <close-window tool> <screenshot to keep>
set -uo pipefail
program=$1 close=$2 shot=$3
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

fail() {
  echo "smoke: $*" >&2
  echo "--- program stderr:" >&2
  cat "$tmp/stderr" >&2
  exit 1
}

export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
"$program" 2>"$tmp/stderr" &
pid=$!

# Each wait gives up after its deadline (seconds from the start).
wid=
while [ "$SECONDS" -lt 40 ]; do
  wid=$(xdotool search --onlyvisible --name '^Vesko // Studio$' 2>/dev/null | head -n1)
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program exited before showing its window"
  sleep 0.1
done
[ -n "$wid" ] || fail "no window titled \"Vesko // Studio\""
[ "$(xdotool getwindowname "$wid")" = "Vesko // Studio" ] || fail "wrong title"
# Desktops match the window to its desktop entry by its class.
xprop -id "$wid" WM_CLASS | grep -q '"studio.vesko.deck"' ||
  fail "the window's class is not the identifier: $(xprop -id "$wid" WM_CLASS)"

info=$(xwininfo -id "$wid")
width=$(awk '/^  Width:/ {print $2}' <<<"$info")
height=$(awk '/^  Height:/ {print $2}' <<<"$info")
x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
[ "$width x $height" = "1280 x 800" ] || fail "window is $width x $height, not 1280 x 800"

db=$XDG_DATA_HOME/studio.vesko.deck/library.db
tables="'track','analysis','track_fts','playlist','recorded_set','set_plan','set_plan_item'"
found=0
while [ "$SECONDS" -lt 60 ]; do
  if [ -f "$db" ]; then
    found=$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ($tables);" 2>/dev/null || echo 0)
    [ "$found" = 7 ] && break
  fi
  sleep 0.1
done
[ "$found" = 7 ] || fail "library.db missing or without the schema ($found of 7 tables)"
sqlite3 "$db" "SELECT name FROM pragma_table_info('track') WHERE name='play_count';" | grep -q play_count ||
  fail "library.db lacks the migrated column track.play_count"

# A blank web view is one colour; the painted page has text in several.
colours=0
while [ "$SECONDS" -lt 90 ]; do
  import -window root -crop "${width}x${height}+${x}+${y}" +repage "$shot" 2>/dev/null &&
    colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
  [ "$colours" -ge 4 ] && break
  sleep 0.2
done
[ "$colours" -ge 4 ] || fail "the page did not paint ($colours colours in the window)"

"$close" "$wid" || fail "could not ask the window to close"
closed_at=$SECONDS
while [ $((SECONDS - closed_at)) -lt 15 ]; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program still runs after its window was closed"
wait "$pid"
status=$?
pid=
[ "$status" = 0 ] || fail "exit status $status after closing the window, not 0"
echo "smoke: ok (window $wid, $colours colours, schema present, exit 0)"
