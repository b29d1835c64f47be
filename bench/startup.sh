#!/usr/bin/env bash
# Start-up time of the real program under Xvfb: from the process's start to its
# window "Vesko // Studio" showing the painted page. Cold: a fresh data directory
# (the library is created). Warm: the same directory again.
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/vesko-studio
probe=build/tests/shell/vesko-startup-probe
if ! [ -x "$program" ] || ! [ -x "$probe" ]; then
  echo "startup: build the program first (scripts/build)" >&2
  exit 1
fi
if [ -z "${VESKO_BENCH_XVFB:-}" ]; then
  VESKO_BENCH_XVFB=1 exec tests/shell/with_xvfb.sh "$0" "$@"
fi

runs=${VESKO_STARTUP_RUNS:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

measure() {  # measure <label> <fresh?>
  local label=$1 fresh=$2 windows=() paints=()
  for i in $(seq "$runs"); do
    if [ "$fresh" = yes ]; then rm -rf "$tmp/data" "$tmp/cache"; fi
    out=$(XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache \
      "$probe" "Vesko // Studio" 60 "$program" 2>"$tmp/stderr") || true
    if [[ "$out" != *"exit=0" ]]; then
      echo "startup: run $i: $out" >&2
      cat "$tmp/stderr" >&2
      exit 1
    fi
    windows+=("$(sed -E 's/.*window_ms=([0-9.]+).*/\1/' <<<"$out")")
    paints+=("$(sed -E 's/.*painted_ms=([0-9.]+).*/\1/' <<<"$out")")
  done
  printf '%-5s window shown: median %6.1f ms   page painted: median %6.1f ms (min %.1f, max %.1f) over %d runs\n' \
    "$label" "$(printf '%s\n' "${windows[@]}" | median)" "$(printf '%s\n' "${paints[@]}" | median)" \
    "$(printf '%s\n' "${paints[@]}" | sort -n | head -n1)" "$(printf '%s\n' "${paints[@]}" | sort -n | tail -n1)" "$runs"
}

measure cold yes
measure warm no
