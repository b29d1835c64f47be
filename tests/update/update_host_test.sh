#!/usr/bin/env bash
# The update host that the page and the program are built with, in one build tree:
# first as a test run builds (a host in the environment), then as a plain build does
# (none), then with a release host. Each time both halves must name the same host.
# Usage: update_host_test.sh <source dir>
set -euo pipefail
src=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

program_host() {
  cmake -S "$src" -B "$tree" -G Ninja -DVESKO_GUI=OFF -DVESKO_TESTS=OFF -DVESKO_BENCH=OFF \
    -DVESKO_UNIT_TESTS=OFF >/dev/null
  local object
  object=$(ninja -C "$tree" -t targets all | sed -n 's/^\(.*vesko_builtin\.dir.*build_settings\.cpp\.o\):.*/\1/p')
  ninja -C "$tree" "$object" >/dev/null
  # The first text of the settings is the host.
  sed -n 's/^ *"\([^"]*\)",$/\1/p' "$tree/src/embed/build_settings.cpp" | head -n 1
}

page_host() {
  (cd "$src/web" && node --input-type=module -e '
    const { loadConfigFromFile } = await import("vite");
    const r = await loadConfigFromFile({ command: "build", mode: "production" }, "vite.config.ts");
    console.log(JSON.parse(r.config.define.__VESKO_UPDATE_HOST__));
  ' 2>/dev/null)
}

failed=0
check() {
  local what=$1 program page
  program=$(program_host)
  page=$(page_host)
  if [ -z "$program" ] || [ "$program" != "$page" ]; then
    echo "update_host_test: $what: the program names '$program', the page '$page'" >&2
    return 1
  fi
}

VESKO_UPDATE_HOST=127.0.0.1:9 check "a test run's build" || failed=1
(unset VESKO_UPDATE_HOST; check "a plain build after it") || failed=1
VESKO_UPDATE_HOST=updates.example.org check "a release build" || failed=1
(unset VESKO_UPDATE_HOST; check "a plain build again") || failed=1
[ "$failed" = 0 ] && echo "update_host_test: ok"
exit "$failed"
