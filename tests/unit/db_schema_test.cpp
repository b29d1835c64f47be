// The library's shape on a first start, and what its constraints and triggers do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/library.hpp"
#include "db/schema.hpp"
#include "support/db_query.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

using test::query_rows;
using test::query_value;

// These tests pin down what a first start creates and how it behaves afterwards. The fixture opens
// a new library in a scratch directory for each test, and the tests query that connection for
// objects, columns, indexes and settings, or write rows to exercise triggers and constraints.
// Expected shapes are kept as plain text, so a schema change has to be repeated in the lists here.
// Two tests close and reopen the library to see what persists. The last test does without the
// fixture, because it needs a library file that already holds a clashing object before the first
// open.
class FreshLibrary : public ::testing::Test {
 protected:
  // The "data" folder is not made here, so open_library has to cope with a directory that does not
  // exist yet.
  void SetUp() override {
    auto opened = open_library(dir_.path() / "data");
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = std::move(opened).value();
  }
  // Members are destroyed in reverse order, so keeping dir_ above conn_ closes the database before
  // the scratch directory object goes away.
  test::ScratchDir dir_;
  std::unique_ptr<Connection> conn_;
};

// Rows of sqlite_master are read by rowid, which follows creation order in a new file. Moving a
// statement within the schema therefore fails this test even when the set of objects stays the
// same.
TEST_F(FreshLibrary, HoldsEveryObjectInCreationOrderAndNothingElse) {
  // Some entries come from SQLite itself. A sqlite_autoindex entry backs a UNIQUE constraint or a
  // primary key that is not a plain INTEGER PRIMARY KEY, as with the text id of device.
  // sqlite_sequence appears with the first AUTOINCREMENT table, here change_log. The track_fts_
  // tables belong to FTS5, and there is no track_fts_content among them because the indexed text
  // stays in track.
  const std::vector<std::string> expected = {
      "table|volume",
      "index|sqlite_autoindex_volume_1",
      "table|file",
      "index|sqlite_autoindex_file_1",
      "index|file_by_track",
      "index|file_by_state",
      "table|track",
      "index|sqlite_autoindex_track_1",
      "index|track_live",
      "table|analysis",
      "table|analysis_miss",
      "index|sqlite_autoindex_analysis_miss_1",
      "table|cue",
      "index|cue_by_track",
      "table|playlist",
      "index|playlist_by_parent",
      "table|playlist_item",
      "index|pi_by_playlist",
      "index|pi_by_track",
      "table|tag",
      "index|sqlite_autoindex_tag_1",
      "table|track_tag",
      "index|sqlite_autoindex_track_tag_1",
      "table|import_source",
      "table|import_link",
      "index|sqlite_autoindex_import_link_1",
      "table|device",
      "index|sqlite_autoindex_device_1",
      "table|change_log",
      "table|sqlite_sequence",
      "index|changes_by_hlc",
      "table|recorded_set",
      "index|recorded_set_active",
      "table|recorded_set_play",
      "index|rsp_by_set",
      "table|set_plan",
      "index|set_plan_active",
      "table|set_plan_item",
      "index|spi_by_plan",
      "table|track_fts",
      "table|track_fts_data",
      "table|track_fts_idx",
      "table|track_fts_docsize",
      "table|track_fts_config",
      "trigger|track_ai",
      "trigger|track_ad",
      "trigger|track_au",
  };
  EXPECT_EQ(query_rows(*conn_, "SELECT type, name FROM sqlite_master ORDER BY rowid"), expected);
  // SQLite stores the text of the CREATE statement, so line breaks and indentation count in this
  // comparison too.
  EXPECT_EQ(query_value(*conn_, "SELECT sql FROM sqlite_master WHERE name = 'track_fts'"),
            "CREATE VIRTUAL TABLE track_fts USING fts5(\n"
            "  title, artist, album, remixer, label, genre,\n"
            "  content = 'track',\n"
            "  content_rowid = 'id',\n"
            "  tokenize = 'unicode61 remove_diacritics 2'\n"
            ")");
  // The triggers must hang on track, since that is where the rows are written. The full-text table
  // only follows.
  for (const char* trigger : {"track_ai", "track_ad", "track_au"}) {
    EXPECT_EQ(query_value(*conn_, std::string("SELECT tbl_name FROM sqlite_master WHERE name = '") +
                                      trigger + "'"),
              "track");
  }
}

// Columns as "name TYPE [NN] [PK] [=default]", and foreign keys as "column>table.column".
std::string describe_columns(Connection& conn, const std::string& table) {
  // The inner query puts the columns in cid order before group_concat joins them. A column without
  // a default makes ' =' || dflt_value NULL, and coalesce turns that into nothing, so play_count
  // reads "play_count INTEGER NN =0" while title reads just "title TEXT".
  return query_value(conn,
                     "SELECT group_concat(d, ', ') FROM (SELECT name || ' ' || type || "
                     "CASE WHEN \"notnull\" THEN ' NN' ELSE '' END || "
                     "CASE WHEN pk THEN ' PK' ELSE '' END || coalesce(' =' || dflt_value, '') "
                     "AS d FROM pragma_table_info('" +
                         table + "') ORDER BY cid)");
}

std::string describe_foreign_keys(Connection& conn, const std::string& table) {
  // Keys are sorted by their column, so the file table gives "track_id>track.id,
  // volume_id>volume.id" whichever was declared first. A table without references gives an empty
  // string.
  auto rows = query_rows(conn,
                         "SELECT \"from\" || '>' || \"table\" || '.' || \"to\" FROM "
                         "pragma_foreign_key_list('" +
                             table + "') ORDER BY \"from\"");
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ", ") + r;
  return out;
}

// The two text fields use the exact output format of describe_columns and describe_foreign_keys,
// and are compared as whole strings.
struct TableShape {
  const char* table;
  const char* columns;
  const char* foreign_keys;
};

// PK without NN, as in "id INTEGER PK", means the key was not declared NOT NULL. In a composite
// key every member column carries PK, as in track_tag. The length of this array is also the
// expected number of tables, so a new table needs an entry here.
const TableShape kTables[] = {
    {"volume", "id INTEGER PK, fs_uuid TEXT NN, label TEXT, last_mount TEXT, last_seen INTEGER NN",
     ""},
    {"file",
     "id INTEGER PK, volume_id INTEGER NN, rel_path TEXT NN, size_bytes INTEGER NN, mtime_ms "
     "INTEGER NN, file_hash TEXT, track_id INTEGER, state TEXT NN ='present', first_seen INTEGER "
     "NN, last_seen INTEGER NN",
     "track_id>track.id, volume_id>volume.id"},
    {"track",
     "id INTEGER PK, audio_hash TEXT, hash_state TEXT NN ='pending', duration_ms INTEGER NN, "
     "sample_rate INTEGER, channels INTEGER, title TEXT, artist TEXT, album TEXT, remixer TEXT, "
     "label TEXT, genre TEXT, year INTEGER, play_count INTEGER NN =0, added_at INTEGER NN, "
     "deleted_at INTEGER, updated_at INTEGER NN, updated_by TEXT NN",
     ""},
    {"analysis",
     "track_id INTEGER PK, bpm REAL, bpm_confidence REAL, musical_key TEXT, key_confidence REAL, "
     "energy_rating INTEGER, gain_db REAL, peak_db REAL, beatgrid BLOB, waveform_lo BLOB, "
     "waveform_hi BLOB, analyzer_ver TEXT NN, analyzed_at INTEGER NN",
     "track_id>track.id"},
    {"analysis_miss",
     "file_id INTEGER NN PK, analyzer TEXT NN PK, analyzer_ver TEXT NN, track_id INTEGER NN, "
     "path TEXT NN, size_bytes INTEGER NN, mtime_ns INTEGER NN",
     "file_id>file.id, track_id>track.id"},
    {"cue",
     "id INTEGER PK, track_id INTEGER NN, kind TEXT NN, slot INTEGER, position_ms REAL NN, "
     "length_ms REAL, color TEXT, label TEXT, deleted_at INTEGER, updated_at INTEGER NN, "
     "updated_by TEXT NN",
     "track_id>track.id"},
    {"playlist",
     "id INTEGER PK, parent_id INTEGER, name TEXT NN, kind TEXT NN ='list', smart_query TEXT, "
     "rank TEXT NN, deleted_at INTEGER, updated_at INTEGER NN, updated_by TEXT NN",
     "parent_id>playlist.id"},
    {"playlist_item",
     "id INTEGER PK, playlist_id INTEGER NN, track_id INTEGER NN, rank TEXT NN, added_at INTEGER "
     "NN, deleted_at INTEGER, updated_by TEXT NN",
     "playlist_id>playlist.id, track_id>track.id"},
    {"tag", "id INTEGER PK, name TEXT NN, color TEXT, deleted_at INTEGER", ""},
    {"track_tag",
     "track_id INTEGER NN PK, tag_id INTEGER NN PK, deleted_at INTEGER, updated_by TEXT NN",
     "tag_id>tag.id, track_id>track.id"},
    {"import_source", "id INTEGER PK, kind TEXT NN, detail TEXT, imported_at INTEGER NN", ""},
    {"import_link",
     "source_id INTEGER NN PK, entity TEXT NN PK, entity_id INTEGER NN PK, foreign_id TEXT",
     "source_id>import_source.id"},
    {"device", "id TEXT PK, name TEXT, last_sync INTEGER", ""},
    {"change_log",
     "seq INTEGER PK, device_id TEXT NN, hlc TEXT NN, entity TEXT NN, entity_id INTEGER NN, field "
     "TEXT, value TEXT, applied_at INTEGER NN",
     "device_id>device.id"},
    {"recorded_set",
     "id INTEGER PK, name TEXT, started_at INTEGER NN, ended_at INTEGER, updated_at INTEGER NN, "
     "updated_by TEXT NN",
     ""},
    {"recorded_set_play",
     "id INTEGER PK, recorded_set_id INTEGER NN, deck INTEGER NN, track_id INTEGER NN, played_at "
     "INTEGER NN, manual INTEGER NN =0, removed_at INTEGER, updated_by TEXT NN",
     "recorded_set_id>recorded_set.id, track_id>track.id"},
    {"set_plan",
     "id INTEGER PK, name TEXT NN, created_at INTEGER NN, updated_at INTEGER NN, deleted_at "
     "INTEGER, updated_by TEXT NN",
     ""},
    {"set_plan_item",
     "id INTEGER PK, plan_id INTEGER NN, track_id INTEGER NN, deck INTEGER NN =0, start_ms "
     "INTEGER NN, gain_db REAL NN =0, eq_low_db REAL NN =0, eq_mid_db REAL NN =0, eq_high_db REAL "
     "NN =0, deleted_at INTEGER, updated_by TEXT NN",
     "plan_id>set_plan.id, track_id>track.id"},
};

TEST_F(FreshLibrary, TablesHaveTheirColumnsAndReferences) {
  for (const auto& t : kTables) {
    EXPECT_EQ(describe_columns(*conn_, t.table), t.columns) << t.table;
    EXPECT_EQ(describe_foreign_keys(*conn_, t.table), t.foreign_keys) << t.table;
  }
  // The loop above only looks at tables it knows, so the count is what catches an extra one.
  // SQLite's own tables and the full-text table with its helpers are left out, which leaves the 18
  // listed in kTables.
  EXPECT_EQ(query_value(*conn_,
                        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                        "name NOT LIKE 'sqlite_%' AND name NOT LIKE 'track_fts%'"),
            std::to_string(std::size(kTables)));
}

TEST_F(FreshLibrary, IndexesCoverTheirColumnsAndConditions) {
  // name|table|columns|condition (empty when the index covers every row)
  const std::vector<std::string> expected = {
      "file_by_track|file|track_id|",
      "file_by_state|file|state|state <> 'present'",
      "track_live|track|id|deleted_at IS NULL",
      "cue_by_track|cue|track_id|deleted_at IS NULL",
      "playlist_by_parent|playlist|parent_id|deleted_at IS NULL",
      "pi_by_playlist|playlist_item|playlist_id,rank|deleted_at IS NULL",
      "pi_by_track|playlist_item|track_id|deleted_at IS NULL",
      "changes_by_hlc|change_log|hlc|",
      "recorded_set_active|recorded_set|id|ended_at IS NULL",
      "rsp_by_set|recorded_set_play|recorded_set_id,played_at|removed_at IS NULL",
      "set_plan_active|set_plan|id|deleted_at IS NULL",
      "spi_by_plan|set_plan_item|plan_id,start_ms|deleted_at IS NULL",
  };
  // Automatic indexes have no SQL text, so the IS NOT NULL test leaves only those made by CREATE
  // INDEX. The condition is whatever follows ' WHERE ' in the stored statement, for example "state
  // <> 'present'" for file_by_state.
  EXPECT_EQ(query_rows(*conn_,
                       "SELECT m.name, m.tbl_name, "
                       "(SELECT group_concat(name, ',') FROM (SELECT name FROM "
                       "pragma_index_info(m.name) ORDER BY seqno)), "
                       "CASE WHEN l.partial THEN substr(m.sql, instr(m.sql, ' WHERE ') + 7) "
                       "ELSE '' END "
                       "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l "
                       "ON l.name = m.name WHERE m.type = 'index' AND m.sql IS NOT NULL "
                       "ORDER BY m.rowid"),
            expected);
  // Origin 'c' marks an index made by CREATE INDEX, as opposed to one behind a UNIQUE or PRIMARY
  // KEY constraint. A count of 0 means uniqueness is enforced only by constraints in the table
  // definitions.
  EXPECT_EQ(query_value(*conn_,
                        "SELECT count(*) FROM sqlite_master m, "
                        "pragma_index_list(m.tbl_name) l WHERE m.type = 'table' AND "
                        "l.\"unique\" AND l.origin = 'c'"),
            "0");
}

TEST_F(FreshLibrary, ConnectionSettingsHoldOnEveryOpen) {
  // The first round checks the connection from open_library, the second one from a bare
  // Connection::open. WAL mode is stored in the file, but foreign_keys and synchronous belong to a
  // connection and have to be set again each time.
  for (int open = 0; open < 2; ++open) {
    EXPECT_EQ(query_value(*conn_, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_value(*conn_, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(query_value(*conn_, "PRAGMA synchronous"), "2");  // FULL
    // The old connection is closed first, so the next one really starts from the file on disk.
    conn_.reset();
    auto again = Connection::open((dir_.path() / "data" / "library.db").string());
    ASSERT_TRUE(again.ok()) << again.error();
    conn_ = std::move(again).value();
  }
}

TEST_F(FreshLibrary, SecondOpenChangesNothing) {
  // The stored row shows that a second open keeps data as well as structure.
  ASSERT_TRUE(conn_
                  ->exec("INSERT INTO track (duration_ms, title, added_at, updated_at, "
                         "updated_by) VALUES (1000, 'Kept', 1, 1, 'user')")
                  .ok());
  const char* dump = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid";
  auto objects = query_rows(*conn_, dump);
  // The number is taken before closing and compared after the reopen. Dropping an object and
  // creating it again identically would leave the dump equal but still raise schema_version.
  auto version = query_value(*conn_, "PRAGMA schema_version");
  conn_.reset();

  auto again = open_library(dir_.path() / "data");
  ASSERT_TRUE(again.ok()) << again.error();
  conn_ = std::move(again).value();
  EXPECT_EQ(query_value(*conn_, "PRAGMA schema_version"), version);
  EXPECT_EQ(query_rows(*conn_, dump), objects);
  EXPECT_EQ(query_value(*conn_, "SELECT title FROM track"), "Kept");
}

TEST_F(FreshLibrary, FullTextIndexFollowsEveryChangeOfATrack) {
  ASSERT_TRUE(conn_
                  ->exec("INSERT INTO track (id, duration_ms, title, artist, added_at, "
                         "updated_at, updated_by) VALUES (7, 1000, 'Café del Mar', 'Energy 52', "
                         "1, 1, 'import')")
                  .ok());
  // The index uses track's id as its rowid, so a hit comes back as the track's id, here "7". The
  // term is pasted into the SQL, so it must not contain a single quote.
  auto matches = [&](const char* term) {
    return query_rows(
        *conn_, std::string("SELECT rowid FROM track_fts WHERE track_fts MATCH '") + term + "'");
  };
  EXPECT_EQ(matches("cafe"), std::vector<std::string>{"7"});  // diacritics removed
  EXPECT_EQ(matches("energy"), std::vector<std::string>{"7"});

  // Updating a column outside the index re-indexes the row once, not twice.
  ASSERT_TRUE(conn_->exec("UPDATE track SET play_count = 3, deleted_at = 5 WHERE id = 7").ok());
  // The track now has deleted_at set and is still found, so the index itself does not hide deleted
  // tracks. A search that should skip them has to filter on track.
  EXPECT_EQ(matches("cafe"), std::vector<std::string>{"7"});
  ASSERT_TRUE(conn_->exec("UPDATE track SET title = 'Sunset' WHERE id = 7").ok());
  // The old words have to be taken out as well as the new ones added. FTS5 holds no copy of the
  // text here, so removing an entry depends on being given the old column values.
  EXPECT_TRUE(matches("cafe").empty());
  EXPECT_EQ(matches("sunset"), std::vector<std::string>{"7"});
  // The index agrees with `track` exactly: stale entries would fail this check.
  auto check = conn_->exec("INSERT INTO track_fts(track_fts, rank) VALUES ('integrity-check', 1)");
  // The rank value 1 makes FTS5 compare the index with the rows of track, not just check its own
  // structure.
  EXPECT_TRUE(check.ok()) << check.error();
  // This removes the row itself, unlike setting deleted_at above, and so its words must leave the
  // index.
  ASSERT_TRUE(conn_->exec("DELETE FROM track WHERE id = 7").ok());
  EXPECT_TRUE(matches("sunset").empty());
}

TEST_F(FreshLibrary, ConstraintsRefuseBadRows) {
  // These rows are what the refused ones collide with: volume 1, and track 1 with hash 'pcm1:aa'.
  // The last two tracks have a NULL audio_hash, and a UNIQUE constraint treats NULLs as different
  // from each other.
  ASSERT_TRUE(conn_
                  ->exec("INSERT INTO volume (id, fs_uuid, last_seen) VALUES (1, 'letter:E', 1);"
                         "INSERT INTO track (id, duration_ms, audio_hash, added_at, updated_at, "
                         "updated_by) VALUES (1, 1, 'pcm1:aa', 1, 1, 'import');"
                         "INSERT INTO track (duration_ms, added_at, updated_at, updated_by) "
                         "VALUES (1, 1, 1, 'import'), (1, 1, 1, 'import')")
                  .ok())
      << "two tracks without a hash are allowed";
  struct Refused {
    const char* sql;
    const char* error;
  };
  // Each statement is valid apart from one fault, so the message shows which rule refused it.
  // Tracks 99 and 42 do not exist, for instance. A CHECK failure quotes the constraint's
  // expression, which also pins the full list of allowed values: adding a cue kind to the schema
  // changes the expected text here.
  const Refused cases[] = {
      {"INSERT INTO cue (track_id, kind, position_ms, updated_at, updated_by) "
       "VALUES (99, 'hot', 0, 1, 'user')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, first_seen, "
       "last_seen) VALUES (1, 'a.mp3', 1, 1, 42, 1, 1)",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, state, first_seen, "
       "last_seen) VALUES (1, 'a.mp3', 1, 1, 'gone', 1, 1)",
       "CHECK constraint failed: state IN ('present','missing','dead')"},
      {"INSERT INTO cue (track_id, kind, position_ms, updated_at, updated_by) "
       "VALUES (1, 'flag', 0, 1, 'user')",
       "CHECK constraint failed: kind IN ('hot','memory','load','grid','loop')"},
      {"INSERT INTO track (duration_ms, audio_hash, added_at, updated_at, updated_by) "
       "VALUES (1, 'pcm1:aa', 1, 1, 'scan')",
       "UNIQUE constraint failed: track.audio_hash"},
      {"INSERT INTO volume (fs_uuid, last_seen) VALUES ('letter:E', 2)",
       "UNIQUE constraint failed: volume.fs_uuid"},
      {"INSERT INTO track (title, added_at, updated_at, updated_by) VALUES ('x', 1, 1, 'user')",
       "NOT NULL constraint failed: track.duration_ms"},
      {"INSERT INTO import_source (kind, imported_at) VALUES ('itunes', 1)",
       "CHECK constraint failed: kind IN ('rekordbox','serato','virtualdj','traktor','folder')"},
  };
  for (const auto& c : cases) {
    // A refused INSERT leaves no row behind, so the cases do not affect each other and two of them
    // can use the same path 'a.mp3'.
    auto r = conn_->exec(c.sql);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error(), c.error) << c.sql;
  }
}

// A library that fails part-way through its first start must not look made to
// the next start: the objects come all together or not at all.
TEST(SchemaApply, FailureLeavesNothingHalfMade) {
  // Both names are taken late in the creation order, after volume, track and many others, so a
  // good part of the schema has been made when the clash occurs. Index names are shared across the
  // whole database, which is why an index on an unrelated table is enough to block spi_by_plan.
  const char* clashes[] = {
      "CREATE TABLE set_plan (x)",
      "CREATE TABLE spare (a); CREATE INDEX spi_by_plan ON spare(a)",
  };
  // Matched to clashes by position, so the two arrays must stay in the same order and of the same
  // length.
  const char* errors[] = {
      "failed to apply schema: table set_plan already exists",
      "failed to apply schema: index spi_by_plan already exists",
  };
  for (size_t i = 0; i < std::size(clashes); ++i) {
    test::ScratchDir dir;
    {
      // The inner block closes this connection before open_library works on the same file.
      auto conn = Connection::open((dir.path() / "library.db").string());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.value()->exec(clashes[i]).ok());
    }
    // The second start must fail with the same words as the first. If the first had left tables
    // behind, the second would meet those, or treat the file as an existing library, and report
    // something else.
    for (int start = 0; start < 2; ++start) {
      auto opened = open_library(dir.path());
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(),
                std::string(errors[i]) + ": " + (dir.path() / "library.db").string())
          << "start " << start;
    }
    auto conn = Connection::open((dir.path() / "library.db").string());
    ASSERT_TRUE(conn.ok());
    // volume and track come before both clashing objects, so finding neither shows that the work
    // done before the failure was undone.
    EXPECT_EQ(query_value(*conn.value(),
                          "SELECT count(*) FROM sqlite_master WHERE name IN ('track', 'volume')"),
              "0");
  }
}

}  // namespace
}  // namespace vesko
