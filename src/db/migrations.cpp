/*
 * Brings an existing library up to the current table layout without keeping a version number: each
 * step looks at what the database holds and changes only what is absent. Missing columns are found
 * by asking SQLite for the table's column list, missing tables and indexes by IF NOT EXISTS.
 * Because a finished step does nothing the next time, the run can be repeated at every start, also
 * after one that stopped halfway.
 */
#include "db/migrations.hpp"

#include <string>

namespace vesko {

namespace {

// The schema's own statements for the tables that came after the first release;
// their whole text goes into a failure message, so they carry no comments.
constexpr const char* kMigrationStatements[] = {
    "CREATE TABLE IF NOT EXISTS recorded_set (id INTEGER PRIMARY KEY, name TEXT, "
    "started_at INTEGER NOT NULL, ended_at INTEGER, updated_at INTEGER NOT NULL, "
    "updated_by TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS recorded_set_active ON recorded_set(id) WHERE ended_at IS NULL",
    "CREATE TABLE IF NOT EXISTS recorded_set_play (id INTEGER PRIMARY KEY, "
    "recorded_set_id INTEGER NOT NULL REFERENCES recorded_set(id), deck INTEGER NOT NULL, "
    "track_id INTEGER NOT NULL REFERENCES track(id), played_at INTEGER NOT NULL, "
    "manual INTEGER NOT NULL DEFAULT 0, removed_at INTEGER, updated_by TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS rsp_by_set ON recorded_set_play(recorded_set_id, played_at) "
    "WHERE removed_at IS NULL",
    "CREATE TABLE IF NOT EXISTS set_plan (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER, "
    "updated_by TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS set_plan_active ON set_plan(id) WHERE deleted_at IS NULL",
    "CREATE TABLE IF NOT EXISTS set_plan_item (id INTEGER PRIMARY KEY, "
    "plan_id INTEGER NOT NULL REFERENCES set_plan(id), "
    "track_id INTEGER NOT NULL REFERENCES track(id), deck INTEGER NOT NULL DEFAULT 0, "
    "start_ms INTEGER NOT NULL, gain_db REAL NOT NULL DEFAULT 0, "
    "eq_low_db REAL NOT NULL DEFAULT 0, eq_mid_db REAL NOT NULL DEFAULT 0, "
    "eq_high_db REAL NOT NULL DEFAULT 0, deleted_at INTEGER, updated_by TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS spi_by_plan ON set_plan_item(plan_id, start_ms) "
    "WHERE deleted_at IS NULL",
    "CREATE TABLE IF NOT EXISTS analysis_miss (file_id INTEGER NOT NULL REFERENCES file(id), "
    "analyzer TEXT NOT NULL CHECK (analyzer IN ('decode','tempo','key','energy','loudness')), "
    "analyzer_ver TEXT NOT NULL, track_id INTEGER NOT NULL REFERENCES track(id), "
    "path TEXT NOT NULL, size_bytes INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
    "PRIMARY KEY (file_id, analyzer))",
};

}  // namespace

// `definition` goes into the ALTER as it stands and must begin with the name given in `column`:
// the check looks for one, the ALTER adds the other. A NOT NULL column also needs a non-null
// default, or SQLite refuses to add it.
Result<void> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition) {
  std::string query = "SELECT COUNT(*) FROM pragma_table_info('";
  query.append(table).append("') WHERE name = ?1");
  bool present = false;
  // A failing count is treated as a missing column: the ALTER then reports.
  if (auto stmt = conn.prepare_uncached(query); stmt.ok()) {
    stmt->bind(1, column);
    // COUNT gives one row even for an unknown table, so a 0 leads on to the ALTER, whose error
    // then names the missing table.
    if (auto row = stmt->step(); row.ok() && row.value()) present = stmt->int64(0) > 0;
  }
  if (present) return ok();
  std::string alter = "ALTER TABLE ";
  alter.append(table).append(" ADD COLUMN ").append(definition);
  auto r = conn.exec(alter);
  if (!r.ok()) {
    std::string msg = "migration failed: ";
    msg.append(table).append(".").append(column).append(": ").append(r.error());
    return Err(msg);
  }
  return ok();
}

// No transaction is opened here, so steps done before a failure stay, and the next start carries
// on from them.
Result<void> run_migrations(Connection& conn) {
  VESKO_TRY(
      add_column_if_missing(conn, "track", "play_count", "play_count INTEGER NOT NULL DEFAULT 0"));
  VESKO_TRY(add_column_if_missing(conn, "analysis", "energy_rating", "energy_rating INTEGER"));
  for (const char* sql : kMigrationStatements) {
    auto r = conn.exec(sql);
    if (!r.ok()) return Err(std::string("migration failed: ") + sql + ": " + r.error());
  }
  // Has to follow the loop. On a library without set_plan_item the loop has just created it, deck
  // included, so the count is 1 and nothing happens. An older table without deck was left alone by
  // IF NOT EXISTS; there the count is 0 and the column is added, reading 0 in existing rows.
  VESKO_TRY(
      add_column_if_missing(conn, "set_plan_item", "deck", "deck INTEGER NOT NULL DEFAULT 0"));
  return ok();
}

}  // namespace vesko
