#!/usr/bin/env bash
# The verified backup of a library over 1 GiB when the library's disk refuses
# the checkpoint (fiu fails the harness's pwrite with EROFS, as a disk turned
# read-only does), so the copy goes through the in-memory snapshot; beside a
# bare `cp` of the same file, and the harness's peak memory (VmHWM) before and
# after the backup, all in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
harness=build/vesko-harness
if ! [ -x "$harness" ]; then
  echo "snapshot_backup: build the harness first (scripts/build)" >&2
  exit 1
fi
if ! [ -x /usr/bin/fiu-run ] || ! [ -x /usr/bin/fiu-ctrl ]; then
  echo "snapshot_backup: fiu-utils is not installed (scripts/setup)" >&2
  exit 1
fi
mib=${VESKO_SNAPSHOT_MIB:-1200}
tmp=$(mktemp -d)
hpid=
cleanup() {
  if [ -n "$hpid" ]; then kill "$hpid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
data=$tmp/studio.vesko.deck
db=$data/library.db

now_ms() { date +%s%3N; }

# The library: the harness makes it, then blobs of 1 MiB fill it past 1 GiB.
"$harness" --data-dir "$data" </dev/null >/dev/null 2>"$tmp/make-err"
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=DELETE;
CREATE TABLE ballast (b BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $mib)
INSERT INTO ballast SELECT randomblob(1048576) FROM n;
PRAGMA journal_mode=WAL;
SQL
bytes=$(stat -c %s "$db")

# A bare copy of the same file, cold from the page cache like the backup's.
sync
t0=$(now_ms)
cp "$db" "$tmp/cp.db"
t1=$(now_ms)
sync -f "$tmp/cp.db"
t2=$(now_ms)
rm -f "$tmp/cp.db"

coproc H { exec /usr/bin/fiu-run -x -f "$tmp/fiu" "$harness" --data-dir "$data" 2>"$tmp/err"; }
hpid=$H_PID
call() {  # call <id> <json line>
  echo "$2" >&"${H[1]}"
  local line
  while IFS= read -r line <&"${H[0]}"; do
    if [[ "$line" == "{\"id\":$1,"* ]]; then
      echo "$line"
      return
    fi
  done
  echo "snapshot_backup: the harness ended" >&2
  cat "$tmp/err" >&2
  exit 1
}
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$hpid/status"; }

# The last commit is only in the log when the disk starts refusing writes.
call 1 '{"id":1,"cmd":"start_recording","args":{"name":"Bench"}}' >/dev/null
/usr/bin/fiu-ctrl -f "$tmp/fiu" -c "enable name=posix/io/rw/pwrite,failinfo=30" "$hpid"
before=$(hwm_kib)
t3=$(now_ms)
answer=$(call 2 "{\"id\":2,\"cmd\":\"backup_library\",\"args\":{\"targets\":[\"$tmp/backup.db\"]}}")
t4=$(now_ms)
after=$(hwm_kib)
if [[ "$answer" != *'"verified":true'* ]]; then
  echo "snapshot_backup: $answer" >&2
  exit 1
fi
exec {H[1]}>&-
wait "$hpid" || true
hpid=

printf 'library %d bytes (%.2f GiB)\n' "$bytes" "$(awk "BEGIN {print $bytes / 1073741824}")"
printf 'cp of the file:              %6d ms (%d ms with its sync)\n' $((t1 - t0)) $((t2 - t0))
printf 'snapshot backup, verified:   %6d ms (snapshot, SHA-256, write, fsync, read back)\n' $((t4 - t3))
printf 'harness peak memory (VmHWM): %6d MiB before the backup, %d MiB after (%.2f x the library)\n' \
  $((before / 1024)) $((after / 1024)) "$(awk "BEGIN {print $after * 1024 / $bytes}")"
