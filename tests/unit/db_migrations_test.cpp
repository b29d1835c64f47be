// Older libraries are brought up to the current shape on open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/library.hpp"
#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "support/db_query.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

using test::query_rows;
using test::query_value;

// These tests check how a library with an older shape is brought up to date. Each one uses
// make_library to write a current library into a scratch directory and take parts away with SQL,
// then calls open_library on that directory and examines the result. The first test also opens a
// fresh library as a reference and compares the two through catalog queries that return rows as
// text, with fields joined by "|". The last test covers upgrades that cannot succeed and the exact
// messages they give.
std::unique_ptr<Connection> open_raw(const std::filesystem::path& path) {
  auto conn = Connection::open(path.string());
  EXPECT_TRUE(conn.ok()) << conn.error();
  return conn.ok() ? std::move(conn).value() : nullptr;
}

// Makes "library.db" in `dir` with today's schema, then runs `downgrade` on it.
void make_library(const test::ScratchDir& dir, const char* downgrade) {
  // The connection lives only inside this function, so it has closed the file before the caller
  // hands the directory to open_library.
  auto conn = open_raw(dir / "library.db");
  // A failed ASSERT here leaves only this helper. The calling test still goes on to its own
  // checks.
  ASSERT_TRUE(conn);
  ASSERT_TRUE(apply_schema(*conn).ok());
  auto r = conn->exec(downgrade);
  ASSERT_TRUE(r.ok()) << r.error();
}

// Each row reads name|type|notnull|default|pk in declaration order, so a NOT NULL integer with
// default 0 comes out as "play_count|INTEGER|1|0|0".
std::vector<std::string> columns(Connection& conn, const std::string& table) {
  return query_rows(
      conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                "') ORDER BY cid");
}

// Index and foreign-key definitions, which must not depend on how the table was made.
std::vector<std::string> index_shapes(Connection& conn) {
  // For a partial index, the condition is cut from the stored SQL: instr gives the position of '
  // WHERE ', and adding its 7 characters lands on the first character of the condition. Full
  // indexes yield NULL there.
  return query_rows(conn,
                    "SELECT m.name, m.tbl_name, l.partial, l.\"unique\", "
                    "(SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(m.name) "
                    "ORDER BY seqno)), "
                    "CASE WHEN l.partial THEN substr(m.sql, instr(m.sql, ' WHERE ') + 7) END "
                    "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                    "WHERE m.type = 'index' ORDER BY m.name");
}

std::vector<std::string> foreign_keys(Connection& conn) {
  return query_rows(conn,
                    "SELECT m.name, f.\"from\", f.\"table\", f.\"to\" FROM sqlite_master m, "
                    "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                    "ORDER BY m.name, f.\"from\"");
}

TEST(Migrations, BringALibraryWithoutTheLaterAdditionsUpToDate) {
  test::ScratchDir fresh_dir;
  auto fresh_opened = open_library(fresh_dir.path());
  ASSERT_TRUE(fresh_opened.ok()) << fresh_opened.error();
  auto& fresh = *fresh_opened.value();

  test::ScratchDir dir;
  // Tables that refer to others go first, such as set_plan_item before set_plan. The rows are
  // inserted after the columns are dropped, so they hold no value for play_count or energy_rating.
  make_library(dir,
               "DROP TABLE set_plan_item; DROP TABLE set_plan; DROP TABLE recorded_set_play; "
               "DROP TABLE recorded_set; DROP TABLE analysis_miss;"
               "ALTER TABLE track DROP COLUMN play_count;"
               "ALTER TABLE analysis DROP COLUMN energy_rating;"
               "INSERT INTO track (id, duration_ms, title, added_at, updated_at, updated_by) "
               "VALUES (1, 1000, 'Old', 1, 1, 'import');"
               "INSERT INTO analysis (track_id, bpm, analyzer_ver, analyzed_at) "
               "VALUES (1, 120.0, 'v1', 1);");
  auto opened = open_library(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& conn = *opened.value();

  // Added columns come last, and existing rows take the default.
  auto track_cols = columns(conn, "track");
  // Calling back() on an empty vector is undefined, so a missing table has to stop the test here.
  ASSERT_FALSE(track_cols.empty());
  EXPECT_EQ(track_cols.back(), "play_count|INTEGER|1|0|0");
  // This column is nullable and has no default, which the row shows as 0 and NULL. That is why the
  // existing analysis row reads back as 'none' below.
  EXPECT_EQ(columns(conn, "analysis").back(), "energy_rating|INTEGER|0|NULL|0");
  EXPECT_EQ(query_value(conn, "SELECT play_count FROM track WHERE id = 1"), "0");
  EXPECT_EQ(query_value(conn, "SELECT coalesce(energy_rating, 'none') FROM analysis"), "none");

  // The created tables are exactly the fresh library's, column for column.
  for (const char* table :
       {"recorded_set", "recorded_set_play", "set_plan", "set_plan_item", "analysis_miss"}) {
    EXPECT_EQ(columns(conn, table), columns(fresh, table)) << table;
  }
  EXPECT_EQ(index_shapes(conn), index_shapes(fresh));
  EXPECT_EQ(foreign_keys(conn), foreign_keys(fresh));
  // Sorted by type and name rather than by rowid, because upgraded objects are created in a
  // different order from a fresh library's.
  EXPECT_EQ(query_rows(conn, "SELECT type, name FROM sqlite_master ORDER BY type, name"),
            query_rows(fresh, "SELECT type, name FROM sqlite_master ORDER BY type, name"));

  // Running them again finds everything in place.
  auto version = query_value(conn, "PRAGMA schema_version");
  // SQLite raises schema_version whenever the schema changes, so an equal number means the second
  // run altered no object.
  ASSERT_TRUE(run_migrations(conn).ok());
  EXPECT_EQ(query_value(conn, "PRAGMA schema_version"), version);
}

TEST(Migrations, PlanItemsWithoutADeckGetDeckZero) {
  test::ScratchDir dir;
  make_library(dir,
               "ALTER TABLE set_plan_item DROP COLUMN deck;"
               "INSERT INTO track (id, duration_ms, added_at, updated_at, updated_by) "
               "VALUES (1, 1000, 1, 1, 'import');"
               "INSERT INTO set_plan (id, name, created_at, updated_at, updated_by) "
               "VALUES (1, 'Friday', 1, 1, 'user');"
               "INSERT INTO set_plan_item (plan_id, track_id, start_ms, updated_by) "
               "VALUES (1, 1, 0, 'user'), (1, 1, 90000, 'user');");
  auto opened = open_library(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& conn = *opened.value();
  // In a fresh library deck stands before start_ms, but a column added to an existing table goes
  // to the end.
  EXPECT_EQ(columns(conn, "set_plan_item").back(), "deck|INTEGER|1|0|0");
  EXPECT_EQ(query_rows(conn, "SELECT start_ms, deck FROM set_plan_item ORDER BY id"),
            (std::vector<std::string>{"0|0", "90000|0"}));
}

TEST(Migrations, FailuresNameWhatFailed) {
  struct Case {
    const char* downgrade;
    std::string message;
  };
  // The cases break different steps: adding a column to a table that is gone, indexing a column
  // that an existing recorded_set lacks, and creating a table whose name an index already holds.
  // The message names the column as table.column in the first case and quotes the whole statement
  // in the other two, so rewording those statements means changing these strings.
  const Case cases[] = {
      {"DROP TABLE analysis", "migration failed: analysis.energy_rating: no such table: analysis"},
      {"DROP TABLE recorded_set_play; DROP TABLE recorded_set;"
       "CREATE TABLE recorded_set (id INTEGER PRIMARY KEY, name TEXT)",
       "migration failed: CREATE INDEX IF NOT EXISTS recorded_set_active ON recorded_set(id) "
       "WHERE ended_at IS NULL: no such column: ended_at"},
      {"DROP TABLE set_plan_item; CREATE INDEX set_plan_item ON set_plan(name)",
       "migration failed: CREATE TABLE IF NOT EXISTS set_plan_item (id INTEGER PRIMARY KEY, "
       "plan_id INTEGER NOT NULL REFERENCES set_plan(id), track_id INTEGER NOT NULL REFERENCES "
       "track(id), deck INTEGER NOT NULL DEFAULT 0, start_ms INTEGER NOT NULL, gain_db REAL NOT "
       "NULL DEFAULT 0, eq_low_db REAL NOT NULL DEFAULT 0, eq_mid_db REAL NOT NULL DEFAULT 0, "
       "eq_high_db REAL NOT NULL DEFAULT 0, deleted_at INTEGER, updated_by TEXT NOT NULL): there "
       "is already an "
       "index named set_plan_item"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    make_library(dir, c.downgrade);
    auto opened = open_library(dir.path());
    ASSERT_FALSE(opened.ok()) << c.downgrade;
    // The refused start names the library's file after the reason.
    EXPECT_EQ(opened.error(), c.message + (": " + (dir.path() / "library.db").string()));
  }
}

}  // namespace
}  // namespace vesko
