/*
 * Builds the library summary by running a fixed table of COUNT queries in turn on one connection,
 * under a single hold of the database lock. Each result reaches its field through a pointer stored
 * beside its query. The first failure ends the call with that error, so partial figures are not
 * returned.
 */
#include "commands/library_stats.hpp"

#include "lib/record.hpp"

namespace vesko {

namespace {

// COUNT without GROUP BY yields one row even over an empty table, so zero arrives as a value, not
// as the no-rows error.
Result<int64_t> count(Connection& conn, const char* sql) {
  auto s = conn.prepare(sql);
  if (!s.ok()) return std::move(s).take_error();
  auto row = s->step();
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return Err("Query returned no rows");
  return s->int64(0);
}

}  // namespace

constexpr auto kLibraryStats = describe<LibraryStats>(
    key("total", &LibraryStats::total), key("prepped", &LibraryStats::prepped),
    key("unprepped", &LibraryStats::unprepped), key("missing_files", &LibraryStats::missing_files),
    key("pending_hash", &LibraryStats::pending_hash),
    key("duplicate_tracks", &LibraryStats::duplicate_tracks),
    key("unplayed", &LibraryStats::unplayed));

void write_json(JsonWriter& w, const LibraryStats& s) {
  write_record(w, s, kLibraryStats);
}

Result<LibraryStats> library_stats(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  struct Count {
    int64_t* into;
    const char* sql;
  };
  LibraryStats s;
  // The pointers aim into `s`, which must therefore outlive this table. Three live tracks with one
  // audio_hash add 3 to duplicate_tracks, not 1 or 2.
  const Count counts[] = {
      {&s.total, "SELECT COUNT(*) FROM track WHERE deleted_at IS NULL"},
      {&s.prepped, "SELECT COUNT(DISTINCT track_id) FROM cue WHERE deleted_at IS NULL"},
      {&s.missing_files, "SELECT COUNT(*) FROM file WHERE state='missing'"},
      {&s.pending_hash, "SELECT COUNT(*) FROM track WHERE hash_state='pending'"},
      {&s.duplicate_tracks,
       "SELECT COUNT(*) FROM track t WHERE t.deleted_at IS NULL AND t.audio_hash IS NOT NULL\n"
       "AND t.audio_hash IN (\n"
       "SELECT audio_hash FROM track WHERE deleted_at IS NULL AND audio_hash IS NOT NULL\n"
       "GROUP BY audio_hash HAVING COUNT(*) > 1\n"
       ")"},
      {&s.unplayed,
       "SELECT COUNT(*) FROM track WHERE deleted_at IS NULL AND hash_state='done' AND "
       "play_count=0"},
  };
  for (const Count& c : counts) {
    auto n = count(conn, c.sql);
    if (!n.ok()) return std::move(n).take_error();
    *c.into = n.value();
  }
  // Needs both counts, so it follows the loop: 10 total and 4 prepped give 6.
  s.unprepped = s.total - s.prepped;
  return s;
}

}  // namespace vesko
