#!/usr/bin/env bash
# A data directory whose path runs through a regular file: the program stops
# with status 101 and the fixed message on standard error.
#
#   data_dir_fail.sh <program>
set -uo pipefail
program=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/file"
XDG_DATA_HOME=$tmp/file XDG_CACHE_HOME=$tmp/cache timeout 60 "$program" 2>"$tmp/stderr"
status=$?
if [ "$status" != 101 ]; then
  echo "data_dir_fail: exit status $status, not 101" >&2
  cat "$tmp/stderr" >&2
  exit 1
fi
expected="could not create app data dir: Not a directory ($tmp/file)"
if [ "$(cat "$tmp/stderr")" != "$expected" ]; then
  echo "data_dir_fail: standard error is not the one line \"$expected\":" >&2
  cat "$tmp/stderr" >&2
  exit 1
fi
echo "data_dir_fail: ok ($expected)"
