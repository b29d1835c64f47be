// generate_auto_cues through its command entry, over a fixed drive table and
// audio written by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "linux/drives.hpp"
#include "support/audio_fixtures.hpp"
#include "support/db_query.hpp"
#include "support/library_calls.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

// One window lasts 800 / 8000 s = 100 ms. The stretches in SetUp are multiples of half a second,
// so they begin and end on window edges and the expected positions come out as whole figures.
constexpr uint32_t kRate = 8000;  // 800-sample envelope windows

struct Segment {
  double seconds;
  double amplitude;  // of full scale
};

// A 440 Hz tone through the given stretches of loudness.
std::vector<int16_t> shaped_tone(const std::vector<Segment>& segments) {
  std::vector<int16_t> out;
  for (const Segment& s : segments) {
    // The product is cut to whole samples: 0.5 s gives 4000. Amplitude 0 still writes its samples,
    // as zeros, so a silent stretch takes up its time.
    const size_t n = static_cast<size_t>(s.seconds * kRate);
    for (size_t i = 0; i < n; ++i) {
      // Time runs on from the samples already written, not from the start of the segment, so the
      // sine keeps its phase where the loudness changes.
      const double t = static_cast<double>(out.size()) / kRate;
      out.push_back(static_cast<int16_t>(
          std::lround(s.amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * t))));
    }
  }
  return out;
}

// The drive table lists a single drive, E with the label MUSIC, rooted at the scratch folder.
// Volumes 1 and 4 lead there, one by name and one by letter, while 2 and 3 match no drive, so a
// test chooses a reachable or unreachable file by volume number alone.
class AutoCues : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fixed_drive_table(DriveTable{{'E', "MUSIC", music_.path().string()}});
    lib_.exec(
        "INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES "
        "(1, 'name:MUSIC', 'name:MUSIC', 0), (2, 'name:USB', 'name:USB', 0), "
        "(3, 'name:root', 'name:root', 0), (4, 'letter:E', 'letter:E', 0)");
    // Silent start, loud body, a four-second fade-level tail: Intro 2000, Outro 6000.
    test::write_wav_s16(music_ / "shaped.wav", 1, kRate,
                        shaped_tone({{2, 0}, {4, 0.5}, {4, 0.1}, {0.5, 0}}));
    // Loud from the first window to the last: neither position.
    test::write_wav_s16(music_ / "plain.wav", 2, kRate, shaped_tone({{3, 0.5}}));
    // Silent start, ends loud: an intro only.
    test::write_wav_s16(music_ / "intro.wav", 1, kRate, shaped_tone({{2, 0}, {3, 0.5}}));
    // This one can be found on its drive but not decoded, which keeps the undecodable count apart
    // from the unresolvable one.
    std::ofstream(music_ / "text.mp3") << "plain text, not audio\n";
  }
  // The table is set through a free function and not held by the fixture, so it would otherwise
  // carry over into the next test of the process.
  void TearDown() override { set_fixed_drive_table(std::nullopt); }

  int64_t track(const std::string& title, bool deleted = false) {
    const int64_t id = lib_.add_track({.title = title});
    if (deleted) lib_.exec("UPDATE track SET deleted_at=1 WHERE id=" + std::to_string(id));
    return id;
  }
  // A file row of its own (a volume holds each path once), with a copy of the
  // named audio under that path when the audio exists.
  void file(int64_t track, int volume, const std::string& audio,
            const std::string& state = "present") {
    const std::string rel = std::to_string(++files_) + "-" + audio;
    // For a name SetUp never wrote, such as gone.wav, the row is made alone: its volume resolves
    // but its path leads to nothing.
    if (std::filesystem::exists(music_ / audio)) {
      std::filesystem::copy_file(music_ / audio, music_ / rel);
    }
    lib_.exec(
        "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
        "first_seen, last_seen) VALUES (" +
        std::to_string(volume) + ", '" + rel + "', 0, 0, " + std::to_string(track) + ", '" + state +
        "', 0, 0)");
  }
  void cue(int64_t track, bool deleted) {
    lib_.exec(
        "INSERT INTO cue (track_id, kind, position_ms, deleted_at, updated_at, updated_by) "
        "VALUES (" +
        std::to_string(track) + ", 'hot', 1.0, " + (deleted ? "1" : "NULL") + ", 0, 'import')");
  }
  // The guard is released on return, so the next command can take the lock. EXPECT is used because
  // ASSERT can't stand in a function that returns a value.
  std::vector<std::string> rows(const std::string& sql) {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return test::query_rows(g->conn(), sql);
  }

  test::ScratchDir music_;
  test::LibraryCalls lib_;
  int files_ = 0;
};

// After the first run the three tracks that gained cues, with four file rows between them, stop
// being candidates. So the second run checks 10 - 4 = 6 rows, while the prepared count goes by
// track: 1 + 3 = 4.
TEST_F(AutoCues, AddsIntroAndOutroPerUsableFile) {
  const int64_t shaped = track("shaped");
  file(shaped, 1, "shaped.wav");
  const int64_t two = track("two files");
  file(two, 1, "shaped.wav");
  file(two, 4, "shaped.wav");
  const int64_t plain = track("plain");
  file(plain, 1, "plain.wav", "missing");  // a file's stored state is no test here
  const int64_t intro_only = track("intro only");
  file(intro_only, 4, "intro.wav");
  file(track("unplugged"), 2, "shaped.wav");
  file(track("reserved volume"), 3, "shaped.wav");
  file(track("absent"), 4, "gone.wav");
  file(track("text"), 1, "text.mp3");
  // A deleted cue doesn't make its track prepared, so the track is still checked; its file is on
  // volume 3 and therefore counts as unresolvable.
  const int64_t tombstoned = track("tombstoned cues");
  cue(tombstoned, true);
  file(tombstoned, 3, "shaped.wav");
  const int64_t prepped = track("prepped");
  cue(prepped, false);
  file(prepped, 1, "shaped.wav");
  file(track("dead file only"), 1, "shaped.wav", "dead");
  track("no file");
  const int64_t gone = track("deleted", true);
  cue(gone, false);
  file(gone, 1, "shaped.wav");

  // Checked goes by file row: two for "two files" and one each for shaped, plain, intro only,
  // unplugged, reserved volume, absent, text and tombstoned cues make 10. The dead row and the
  // track without a file add nothing. Intros are 1 + 2 + 1 = 4, outros 1 + 2 = 3.
  EXPECT_EQ(lib_.ok("generate_auto_cues"),
            R"({"tracks_checked":10,"already_prepped":1,"unresolvable":4,"undecodable":1,)"
            R"("intro_cues_added":4,"outro_cues_added":3})");
  const std::string s = std::to_string(shaped), t = std::to_string(two),
                    i = std::to_string(intro_only);
  EXPECT_EQ(rows("SELECT track_id, kind, slot, position_ms, length_ms, color, label, deleted_at, "
                 "updated_by FROM cue WHERE updated_by='autocue' ORDER BY track_id, id"),
            (std::vector<std::string>{
                s + "|memory|NULL|2000.0|NULL|NULL|Intro|NULL|autocue",
                s + "|memory|NULL|6000.0|NULL|NULL|Outro|NULL|autocue",
                t + "|memory|NULL|2000.0|NULL|NULL|Intro|NULL|autocue",
                t + "|memory|NULL|6000.0|NULL|NULL|Outro|NULL|autocue",
                t + "|memory|NULL|2000.0|NULL|NULL|Intro|NULL|autocue",
                t + "|memory|NULL|6000.0|NULL|NULL|Outro|NULL|autocue",
                i + "|memory|NULL|2000.0|NULL|NULL|Intro|NULL|autocue",
            }));
  // One distinct time means the whole run stamps its cues with a single clock reading.
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT updated_at), MIN(updated_at) > 0 FROM cue "
                 "WHERE updated_by='autocue'"),
            std::vector<std::string>{"1|1"});
  EXPECT_EQ(rows("SELECT state FROM file WHERE rel_path LIKE '%plain.wav'"),
            std::vector<std::string>{"missing"});

  // Tracks that got a cue are prepared now; the rest are candidates again.
  EXPECT_EQ(lib_.ok("generate_auto_cues"),
            R"({"tracks_checked":6,"already_prepped":4,"unresolvable":4,"undecodable":1,)"
            R"("intro_cues_added":0,"outro_cues_added":0})");
}

TEST_F(AutoCues, EverythingPreparedOrNothingToDo) {
  EXPECT_EQ(lib_.ok("generate_auto_cues"),
            R"({"tracks_checked":0,"already_prepped":0,"unresolvable":0,"undecodable":0,)"
            R"("intro_cues_added":0,"outro_cues_added":0})");
  for (int n = 0; n < 3; ++n) {
    const int64_t id = track("prepped");
    cue(id, false);
    file(id, 1, "shaped.wav");
  }
  EXPECT_EQ(lib_.ok("generate_auto_cues"),
            R"({"tracks_checked":0,"already_prepped":3,"unresolvable":0,"undecodable":0,)"
            R"("intro_cues_added":0,"outro_cues_added":0})");
}

// The trigger lets the Intro in and aborts the Outro of the same file. The Intro row is still
// there afterwards, so a failure does not undo the inserts before it. Being a TEMP trigger, it
// acts just on the connection that created it.
TEST_F(AutoCues, FailedInsertEndsTheRunAndKeepsEarlierCues) {
  file(track("shaped"), 1, "shaped.wav");
  lib_.exec(
      "CREATE TEMP TRIGGER no_outro BEFORE INSERT ON cue WHEN NEW.label = 'Outro' "
      "BEGIN SELECT RAISE(ABORT, 'outro refused'); END");
  EXPECT_EQ(lib_.err("generate_auto_cues"), "outro refused");
  EXPECT_EQ(rows("SELECT label, position_ms FROM cue"), std::vector<std::string>{"Intro|2000.0"});

  lib_.db().poison();
  EXPECT_EQ(lib_.err("generate_auto_cues"), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace vesko
