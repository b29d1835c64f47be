// Recorded sets through the command table, and the play log of the play paths.
#include <gtest/gtest.h>

#include <string>

#include "recording/recorded_sets.hpp"
#include "support/db_query.hpp"
#include "support/library_calls.hpp"

namespace vesko {
namespace {

using test::query_rows;
using test::query_value;

// Each test gets its own library. Commands go through lib_, while q() and rows() read the tables
// directly, so a test can compare what a command answered with what was stored.
class Recording : public ::testing::Test {
 protected:
  // One value as text. The guard is released on return, which matters because the commands called
  // next need the same lock.
  std::string q(std::string_view sql) {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return query_value(g->conn(), sql);
  }
  // One string a row, its columns joined with '|' and a null written as NULL, which is the form
  // the expectations below are spelled in.
  std::vector<std::string> rows(std::string_view sql) {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return query_rows(g->conn(), sql);
  }
  // A play after a start on `deck`, written (or skipped) before this returns.
  void log_and_wait(uint8_t deck) {
    log_play_after_start(lib_.play_log(), lib_.loaded_ids(), deck);
    // Without the wait, a count taken right after could run before the play is written, and the
    // tests that expect no row would pass for the wrong reason.
    lib_.play_log().flush();
  }
  // ok() gives the JSON text of a command's result and err() the text of its failure.
  test::LibraryCalls lib_;
};

TEST_F(Recording, StartingTwiceAndStoppingTwiceAreRefused) {
  // The result is the bare id, so its text can be pasted into later arguments and into SQL as it
  // is.
  const std::string id = lib_.ok("start_recording", R"({"name":"Friday"})");
  EXPECT_EQ(lib_.err("start_recording"),
            "A recording is already in progress — stop it before starting a new one.");
  // A null name is accepted as an argument, so this call too gets as far as the check for an open
  // set.
  EXPECT_EQ(lib_.err("start_recording", R"({"name":null})"),
            "A recording is already in progress — stop it before starting a new one.");
  EXPECT_EQ(q("SELECT COUNT(*) FROM recorded_set WHERE ended_at IS NULL"), "1");
  // In SQL, joining a NULL with || makes the whole text NULL, so this match also shows that none
  // of the columns is null. The last 1 means both times hold the same instant.
  EXPECT_EQ(q("SELECT name || '|' || updated_by || '|' || (started_at = updated_at) FROM "
              "recorded_set"),
            "Friday|user|1");

  const std::string stop = R"({"setId":)" + id + "}";
  EXPECT_EQ(lib_.ok("stop_recording", stop), "null");
  // Kept to compare with after the second stop: a refused stop must move neither ended_at nor
  // updated_at.
  const std::string ended = q("SELECT ended_at || '|' || updated_at FROM recorded_set");
  EXPECT_EQ(lib_.err("stop_recording", stop),
            "That recording isn't active (already stopped, or doesn't exist).");
  EXPECT_EQ(q("SELECT ended_at || '|' || updated_at FROM recorded_set"), ended);
  // An id that was never used gets the same text as a set that has already ended.
  EXPECT_EQ(lib_.err("stop_recording", R"({"setId":999})"),
            "That recording isn't active (already stopped, or doesn't exist).");

  // Once stopped, a new one may start, without a name.
  const std::string second = lib_.ok("start_recording");
  EXPECT_NE(second, id);
  EXPECT_EQ(q("SELECT name IS NULL FROM recorded_set WHERE id = " + second), "1");
  // Stopping an ended set leaves the open one open.
  EXPECT_FALSE(lib_.call("stop_recording", stop).ok);
  // The refused call named the first set. Had the command closed whichever set was open, this
  // query would find nothing.
  EXPECT_EQ(q("SELECT id FROM recorded_set WHERE ended_at IS NULL"), second);
}

TEST_F(Recording, ManualPlayWithoutTimeIsStoredNowOnDeckZero) {
  const int64_t track = lib_.add_track({.title = "One", .artist = "Artist"});
  const std::string set = lib_.ok("start_recording");
  ASSERT_EQ(lib_.ok("stop_recording", R"({"setId":)" + set + "}"), "null");

  // The call below gives no time, so the stored one has to lie between these two clock readings.
  const int64_t before = now_ms();
  // An ended set still takes manual plays.
  EXPECT_EQ(lib_.ok("add_manual_recorded_play",
                    R"({"setId":)" + set + R"(,"trackId":)" + std::to_string(track) + "}"),
            "null");
  const int64_t after = now_ms();
  const auto stored = rows(
      "SELECT deck, manual, updated_by, removed_at, played_at FROM "
      "recorded_set_play");
  ASSERT_EQ(stored.size(), 1u);
  // The time cannot be known in advance, so the row is cut at its last '|': the fixed columns in
  // front are compared as text and the number behind is checked as a range.
  EXPECT_EQ(stored[0].substr(0, stored[0].rfind('|')), "0|1|user|NULL");
  const int64_t played_at = std::stoll(stored[0].substr(stored[0].rfind('|') + 1));
  EXPECT_GE(played_at, before);
  EXPECT_LE(played_at, after);

  const std::string id = q("SELECT id FROM recorded_set_play");
  // Comparing the whole text pins the key names, their order and the types, such as manual being
  // true here and 1 in the table.
  EXPECT_EQ(lib_.ok("recorded_set_plays", R"({"setId":)" + set + "}"),
            R"([{"id":)" + id + R"(,"deck":0,"trackId":)" + std::to_string(track) +
                R"(,"title":"One","artist":"Artist","playedAt":)" + std::to_string(played_at) +
                R"(,"manual":true}])");
  // trackCount is the last key, and the closing brace in the pattern keeps a count such as 12 from
  // matching.
  EXPECT_NE(lib_.ok("list_recorded_sets").find(R"("trackCount":1})"), std::string::npos);
}

TEST_F(Recording, ManualPlayForMissingTrackOrSetFailsWithTheDatabaseText) {
  const int64_t track = lib_.add_track({.title = "One"});
  const std::string set = lib_.ok("start_recording");
  // First a real set with a missing track, then a real track with a missing set, so each call
  // breaks just one reference.
  EXPECT_EQ(lib_.err("add_manual_recorded_play", R"({"setId":)" + set + R"(,"trackId":4040})"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(lib_.err("add_manual_recorded_play",
                     R"({"setId":777,"trackId":)" + std::to_string(track) + "}"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(q("SELECT COUNT(*) FROM recorded_set_play"), "0");
  // This is refused while the arguments are read, so the text names the key and the command
  // instead of a database constraint.
  EXPECT_EQ(lib_.err("add_manual_recorded_play", R"({"setId":1,"trackId":1,"playedAtMs":1.5})"),
            "invalid args `playedAtMs` for command `add_manual_recorded_play`: invalid type: "
            "floating point `1.5`, expected i64");
}

TEST_F(Recording, RemovedPlayIsUnlistedButKeepsItsRow) {
  const int64_t a = lib_.add_track({.title = "A"});
  const int64_t b = lib_.add_track({.title = "B"});
  const std::string set = lib_.ok("start_recording");
  // Given times make the stored played_at predictable; the check on the removed row below looks
  // for 1000.
  for (auto [track, at] : {std::pair{a, 1000}, std::pair{b, 2000}}) {
    ASSERT_EQ(lib_.ok("add_manual_recorded_play", R"({"setId":)" + set + R"(,"trackId":)" +
                                                      std::to_string(track) + R"(,"playedAtMs":)" +
                                                      std::to_string(at) + "}"),
              "null");
  }
  const std::string first =
      q("SELECT id FROM recorded_set_play WHERE track_id = " + std::to_string(a));
  EXPECT_EQ(lib_.ok("remove_recorded_play", R"({"playId":)" + first + "}"), "null");

  const std::string plays = lib_.ok("recorded_set_plays", R"({"setId":)" + set + "}");
  EXPECT_EQ(plays.find(R"("title":"A")"), std::string::npos) << plays;
  EXPECT_NE(plays.find(R"("title":"B")"), std::string::npos) << plays;
  // Two plays were added and one removed, so the count leaves out removed plays just as the list
  // does.
  EXPECT_NE(lib_.ok("list_recorded_sets").find(R"("trackCount":1})"), std::string::npos);
  // The removal sets removed_at and leaves the other columns as they were, so the row can still be
  // read in full.
  EXPECT_EQ(q("SELECT recorded_set_id || '|' || track_id || '|' || played_at || '|' || manual || "
              "'|' || (removed_at IS NOT NULL) FROM recorded_set_play WHERE id = " +
              first),
            set + "|" + std::to_string(a) + "|1000|1|1");

  // Removing again, or an id that names nothing, succeeds and changes nothing else.
  EXPECT_EQ(lib_.ok("remove_recorded_play", R"({"playId":)" + first + "}"), "null");
  EXPECT_EQ(lib_.ok("remove_recorded_play", R"({"playId":123456})"), "null");
  // Still two rows: neither the repeated removal nor the unknown id deleted or added one.
  EXPECT_EQ(q("SELECT COUNT(*) FROM recorded_set_play"), "2");
}

TEST_F(Recording, ListsAreOrderedAndCounted) {
  const int64_t a = lib_.add_track({.title = "A", .artist = "X"});
  const int64_t gone = lib_.add_track({});  // no title, deleted later
  // Inserted by SQL to fix the ids and start times; through the commands, the start times would
  // come from the clock.
  lib_.exec(
      "INSERT INTO recorded_set (id, name, started_at, ended_at, updated_at, updated_by) "
      "VALUES (10, 'old', 100, 200, 200, 'user'), (11, NULL, 300, 400, 400, 'user'), "
      "(12, 'open', 500, NULL, 500, 'user')");
  // ASSERT_EQ returns from the lambda, not from the test, so after a failed insert the later steps
  // still run.
  auto play = [&](int64_t set, int64_t track, int64_t at) {
    ASSERT_EQ(lib_.ok("add_manual_recorded_play",
                      R"({"setId":)" + std::to_string(set) + R"(,"trackId":)" +
                          std::to_string(track) + R"(,"playedAtMs":)" + std::to_string(at) + "}"),
              "null");
  };
  // Set 10 gets its plays at 150, 120 and 170, so insertion order differs from time order and a
  // list sorted by id would fail.
  play(10, a, 150);
  play(10, gone, 120);
  play(10, a, 170);
  play(12, a, 510);
  lib_.exec("UPDATE track SET deleted_at = 1 WHERE id = " + std::to_string(gone));

  // Sets come with the latest start first: 500, 300, 100. Set 11 is listed although it has no
  // plays. Set 10 counts 3 because plays are counted, not different tracks: one track was played
  // twice, and the deleted one still counts.
  EXPECT_EQ(lib_.ok("list_recorded_sets"),
            R"([{"id":12,"name":"open","startedAt":500,"endedAt":null,"trackCount":1},)"
            R"({"id":11,"name":null,"startedAt":300,"endedAt":400,"trackCount":0},)"
            R"({"id":10,"name":"old","startedAt":100,"endedAt":200,"trackCount":3}])");

  // Play-time order; a since-deleted track's play is still listed.
  const auto ids = rows(
      "SELECT id FROM recorded_set_play WHERE recorded_set_id = 10 "
      "ORDER BY played_at");
  // The ids are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(lib_.ok("recorded_set_plays", R"({"setId":10})"),
            R"([{"id":)" + ids[0] + R"(,"deck":0,"trackId":)" + std::to_string(gone) +
                R"(,"title":null,"artist":null,"playedAt":120,"manual":true},)"
                R"({"id":)" +
                ids[1] + R"(,"deck":0,"trackId":)" + std::to_string(a) +
                R"(,"title":"A","artist":"X","playedAt":150,"manual":true},)"
                R"({"id":)" +
                ids[2] + R"(,"deck":0,"trackId":)" + std::to_string(a) +
                R"(,"title":"A","artist":"X","playedAt":170,"manual":true}])");
  // An unknown set gives an empty list, not an error.
  EXPECT_EQ(lib_.ok("recorded_set_plays", R"({"setId":99})"), "[]");

  // A rename to the empty text stores "", not NULL; a missing id is no failure.
  EXPECT_EQ(lib_.ok("rename_recorded_set", R"({"setId":11,"name":""})"), "null");
  // quote() tells the two apart: it gives '' for an empty text and NULL for a null.
  EXPECT_EQ(q("SELECT quote(name) FROM recorded_set WHERE id = 11"), "''");
  EXPECT_EQ(lib_.ok("rename_recorded_set", R"({"setId":98,"name":"x"})"), "null");
  // Unlike in start_recording, where the name may be missing, here the key is required, and its
  // absence is reported before any row is touched.
  EXPECT_EQ(lib_.err("rename_recorded_set", R"({"setId":11})"),
            "invalid args `name` for command `rename_recorded_set`: command rename_recorded_set "
            "missing required key name");
}

TEST_F(Recording, RowsThatDoNotFitTheirRecordAreLeftOut) {
  const int64_t a = lib_.add_track({.title = "A"});
  // SQLite stores values that do not suit the declared column type, so these inserts succeed: set
  // 2 has a text as its start time and set 3 a blob as its name.
  lib_.exec(
      "INSERT INTO recorded_set (id, name, started_at, updated_at, updated_by) VALUES "
      "(1, 'fine', 100, 100, 'user'), (2, 'bad', 'soon', 100, 'user'), "
      "(3, x'ff', 50, 50, 'user')");
  // The middle play has the text 'B' as its deck; the ones before and after it are well formed.
  lib_.exec(
      "INSERT INTO recorded_set_play (recorded_set_id, deck, track_id, played_at, manual, "
      "updated_by) VALUES (1, 0, " +
      std::to_string(a) + ", 5, 0, 'live'), (1, 'B', " + std::to_string(a) +
      ", 6, 0, 'live'), (1, 1, " + std::to_string(a) + ", 7, 0, 'live')");
  // Sets 2 and 3 are missing without failing the command. The count for set 1 is still 3, since
  // counting does not read the deck of each play.
  EXPECT_EQ(lib_.ok("list_recorded_sets"),
            R"([{"id":1,"name":"fine","startedAt":100,"endedAt":null,"trackCount":3}])");
  const std::string plays = lib_.ok("recorded_set_plays", R"({"setId":1})");
  EXPECT_NE(plays.find(R"("playedAt":5)"), std::string::npos) << plays;
  EXPECT_EQ(plays.find(R"("playedAt":6)"), std::string::npos) << plays;
  // The play after the bad row is listed, so a row that cannot be read is skipped and does not end
  // the list.
  EXPECT_NE(plays.find(R"("deck":1)"), std::string::npos) << plays;
}

TEST_F(Recording, LivePlaysGoIntoTheOpenSetOnly) {
  const int64_t a = lib_.add_track({.title = "A"});
  const int64_t b = lib_.add_track({.title = "B"});
  // Deck B gets a track and deck A stays empty, so the same call can be tried with and without
  // something to log.
  lib_.loaded_ids().deck_b.store(b);

  // No open set: nothing is logged, and nothing fails.
  log_and_wait(1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM recorded_set_play"), "0");

  const std::string set = lib_.ok("start_recording");
  log_and_wait(0);  // deck A holds nothing
  EXPECT_EQ(q("SELECT COUNT(*) FROM recorded_set_play"), "0");
  log_and_wait(1);
  {
    auto g = lib_.db().lock();
    ASSERT_TRUE(g.ok());
    // Called with the connection directly, past the loaded ids: deck A still holds nothing, yet
    // this play is stored. The lock is held by this block and has to be released before rows()
    // takes it.
    log_live_play(g->conn(), 0, a, now_ms());
    log_live_play(g->conn(), 0, 4040, now_ms());  // a missing track: the error is dropped
  }
  // Two rows for three attempts, since the missing track left none. Live plays carry manual 0 and
  // 'live', where the manual command writes 1 and 'user'.
  EXPECT_EQ(rows("SELECT recorded_set_id, deck, track_id, manual, updated_by, removed_at FROM "
                 "recorded_set_play ORDER BY id"),
            (std::vector<std::string>{set + "|1|" + std::to_string(b) + "|0|live|NULL",
                                      set + "|0|" + std::to_string(a) + "|0|live|NULL"}));
  // Logging a play leaves the track's own play_count alone.
  EXPECT_EQ(q("SELECT play_count FROM track WHERE id = " + std::to_string(b)), "0");

  // After the set is stopped, plays go nowhere.
  ASSERT_EQ(lib_.ok("stop_recording", R"({"setId":)" + set + "}"), "null");
  log_and_wait(1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM recorded_set_play"), "2");
}

TEST_F(Recording, PoisonedLockSkipsTheLogAndFailsTheCommands) {
  const int64_t a = lib_.add_track({.title = "A"});
  const std::string set = lib_.ok("start_recording");
  // With a set open and a track on the deck, the poisoned lock is the one thing left that can keep
  // the play from being stored.
  lib_.loaded_ids().deck_a.store(a);
  lib_.db().poison();
  log_and_wait(0);
  EXPECT_EQ(lib_.err("list_recorded_sets"), "poisoned lock: another task failed inside");
  EXPECT_EQ(lib_.err("stop_recording", R"({"setId":)" + set + "}"),
            "poisoned lock: another task failed inside");
  // The lock refuses every later taker, so look through a second connection.
  auto other = Connection::open(lib_.db_path().string());
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(query_value(*other.value(), "SELECT COUNT(*) FROM recorded_set_play"), "0");
  // The failed stop changed nothing: the set is still open in the file.
  EXPECT_EQ(query_value(*other.value(), "SELECT ended_at IS NULL FROM recorded_set"), "1");
}

}  // namespace
}  // namespace vesko
