// track_waveform through its command entry, on a real library file.
#include <gtest/gtest.h>

#include "db/library.hpp"
#include "lib/command.hpp"
#include "support/scratch_dir.hpp"
#include "waveform/waveform.hpp"

namespace vesko {
namespace {

// GoogleTest builds a new fixture for each test, so each gets its own directory, Db and command
// table. That is why Failures can poison its Db without touching Answers.
class TrackWaveform : public ::testing::Test {
 protected:
  // Tracks 1 to 7 all exist, but 4 has no analysis row, which keeps "not analysed" apart from
  // "analysed with a NULL blob" (2 and 3). A failed ASSERT here also stops the test body from
  // running.
  void SetUp() override {
    auto conn = open_library(dir_.path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE((*conn)
                    ->exec(R"sql(
      INSERT INTO track (id, duration_ms, added_at, updated_at, updated_by)
        VALUES (1, 1000, 0, 0, 't'), (2, 1000, 0, 0, 't'), (3, 1000, 0, 0, 't'),
               (4, 1000, 0, 0, 't'), (5, 1000, 0, 0, 't'), (6, 1000, 0, 0, 't'),
               (7, 1000, 0, 0, 't');
      INSERT INTO analysis (track_id, waveform_lo, waveform_hi, analyzer_ver, analyzed_at) VALUES
        (1, X'010A141E', X'01010203040506', 'v', 0),
        (2, X'010A141E', NULL, 'v', 0),
        (3, NULL, X'01010203', 'v', 0),
        (5, X'', X'', 'v', 0),
        (6, X'09FFFF', X'0201', 'v', 0),
        (7, 'text', 'text', 'v', 0);
    )sql")
                    .ok());
    // The connection moves into the shared Db, so the rows must be inserted through conn before
    // this.
    states_.db = std::make_shared<Db>(std::move(conn.value()));
    register_waveform_commands(table_);
  }

  // Takes the states as a parameter so that a test can pass an empty AppStates. It returns a
  // value, which rules out ASSERT macros; a missing entry becomes an error reply instead.
  Reply call(const std::string& args_json, const AppStates& states) {
    const CommandEntry* entry = table_.find("track_waveform");
    EXPECT_NE(entry, nullptr);
    if (!entry) return Reply::error("no entry");
    EXPECT_EQ(entry->mode, Mode::Async);
    auto args = parse_json(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return entry->run(states, &args.value());
  }

  // Members are destroyed in reverse order, so states_ lets go of its Db before the directory it
  // was opened in goes away.
  test::ScratchDir dir_;
  AppStates states_;
  CommandTable table_;
};

TEST_F(TrackWaveform, Answers) {
  struct Case {
    int64_t track;
    std::string reply;
  };
  // Track 1's overview bytes 01 0A 14 encode to "AQoU" and the leftover 1E to "Hg==". An empty
  // blob still counts as present, so track 5 gets empty strings rather than null.
  const std::vector<Case> cases = {
      {1, R"({"overview":"AQoUHg==","detail":"AQECAwQFBg==","detailColumnsPerSec":40})"},
      {2, "null"},  // no detail blob, though the overview exists
      {3, "null"},  // no overview blob
      {4, "null"},  // no analysis row
      {5, R"({"overview":"","detail":"","detailColumnsPerSec":40})"},
      {6, R"({"overview":"Cf//","detail":"AgE=","detailColumnsPerSec":40})"},  // passed unchanged
      {7, "null"},                                                             // text, not blobs
      {-1, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("track " + std::to_string(c.track));
    const Reply r = call(R"({"trackId":)" + std::to_string(c.track) + "}", states_);
    // Absence is not a failure: the "null" replies must be ok too.
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, c.reply);
  }
}

TEST_F(TrackWaveform, Failures) {
  EXPECT_FALSE(call(R"({})", states_).ok);
  EXPECT_FALSE(call(R"({"trackId":1.5})", states_).ok);
  EXPECT_FALSE(call(R"({"trackId":1})", AppStates{}).ok);  // no db state
  // Poisoning comes last because it affects later calls on this Db. The same request succeeds in
  // Answers, so only the poisoning can explain the error.
  states_.db->poison();
  const Reply r = call(R"({"trackId":1})", states_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "poisoned lock: another task failed inside");
}

// Looks in the table from command_table(), not the fixture's own, so it fails if the command is
// registered only by direct calls.
TEST(CommandTable, HasTrackWaveform) {
  const CommandEntry* entry = command_table().find("track_waveform");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->mode, Mode::Async);
}

}  // namespace
}  // namespace vesko
