// scan_library through its command entry, over a fixed drive table and audio
// written by the test.
#include "commands/library_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode.hpp"
#include "decode/fingerprint.hpp"
#include "linux/drives.hpp"
#include "support/audio_fixtures.hpp"
#include "support/db_query.hpp"
#include "support/library_calls.hpp"
#include "support/scratch_dir.hpp"
#include "support/track_audio.hpp"

namespace vesko {
namespace {

using test::query_rows;
using test::query_value;

constexpr uint32_t kRate = 22050;

class LibraryScan : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fixed_drive_table(DriveTable{{'E', "MUSIC", music_.path().string()}});
    lib_.exec(
        "INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES "
        "(1, 'name:MUSIC', 'name:MUSIC', 0), (2, 'name:USB', 'name:USB', 0), "
        "(3, 'letter:E', 'letter:E', 0)");
  }
  void TearDown() override { set_fixed_drive_table(std::nullopt); }

  void write_text(const std::string& name, const std::string& text) {
    std::ofstream(music_ / name) << text;
  }
  void write_audio(const std::string& name, const std::vector<int16_t>& mono) {
    test::write_wav_s16(music_ / name, 2, kRate, test::to_stereo(mono));
  }

  // A track row; `analysis` is the VALUES tail after the track id, or empty for none.
  int64_t add_track(const std::string& title, const std::string& hash_state,
                    const std::string& analysis = "") {
    const int64_t id = lib_.add_track({.title = title, .hash_state = hash_state});
    if (!analysis.empty()) {
      lib_.exec(
          "INSERT INTO analysis (track_id, bpm, musical_key, energy_rating, gain_db, "
          "analyzer_ver, analyzed_at) VALUES (" +
          std::to_string(id) + ", " + analysis + ")");
    }
    return id;
  }
  void add_file(int volume, const std::string& rel, std::optional<int64_t> track,
                const std::string& state = "missing") {
    lib_.exec(
        "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
        "first_seen, last_seen) VALUES (" +
        std::to_string(volume) + ", '" + rel + "', 0, 7, " +
        (track ? std::to_string(*track) : "NULL") + ", '" + state + "', 3, 4)");
  }

  std::vector<std::string> rows(const std::string& sql) {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return query_rows(g->conn(), sql);
  }
  std::string value(const std::string& sql) {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return query_value(g->conn(), sql);
  }
  int64_t total_changes() {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return sqlite3_total_changes64(g->conn().raw());
  }

  test::ScratchDir music_;
  test::LibraryCalls lib_;
};

TEST_F(LibraryScan, FillsWhatEachTrackLacksThenRescansWithoutWriting) {
  const auto a = test::chord_with_beat(220.0, true, 120.0, kRate, 6.0);  // A minor
  const auto b = test::chord_with_beat(196.0, false, 100.0, kRate, 6.0);
  write_audio("a1.wav", a);
  write_audio("a2.wav", a);  // the same audio again, for another track
  write_audio("b.wav", b);
  write_text("t4.mp3", "not audio at all\n");
  write_text("t5.mp3", "not audio either\n");

  // Analysis tails: bpm, key, energy, gain, analyzer_ver, analyzed_at.
  const int64_t fresh = add_track("fresh", "pending", "NULL, NULL, NULL, NULL, 'import', 5");
  const int64_t dup = add_track("duplicate", "pending");  // no analysis row
  const int64_t imported =
      add_track("imported", "pending", "128.0, 'Am', NULL, NULL, 'rekordbox-import', 5");
  const int64_t text_pending = add_track("text, pending", "pending", "NULL, NULL, 4, -1.0, 'x', 5");
  const int64_t text_done = add_track("text, done", "done", "99.0, NULL, 4, -1.0, 'x', 5");
  const int64_t unplugged = add_track("unplugged", "pending", "NULL, NULL, NULL, NULL, 'x', 5");
  const int64_t absent = add_track("absent", "pending", "NULL, NULL, NULL, NULL, 'x', 5");
  const int64_t dead = add_track("dead", "pending", "NULL, NULL, NULL, NULL, 'x', 5");

  add_file(1, "a1.wav", fresh);
  add_file(1, "a2.wav", dup);
  add_file(3, "b.wav", imported, "present");
  add_file(1, "t4.mp3", text_pending);
  add_file(1, "t5.mp3", text_done);
  add_file(2, "a1.wav", unplugged, "present");  // no drive is labelled USB
  add_file(3, "gone.wav", absent, "present");   // the drive is there, the file isn't
  add_file(1, "b.wav", dead, "dead");
  add_file(1, "a1.wav.orphan", std::nullopt);  // no track: not read at all
  write_audio("a1.wav.orphan", a);

  EXPECT_EQ(lib_.ok("scan_library"),
            R"({"checked":7,"present":5,"missing":2,"hashed":2,"hash_failed":1,)"
            R"("duplicates_found":1,"bpm_detected":1,"key_detected":1,"energy_rated":2,)"
            R"("gain_measured":2})");

  auto decoded = decode_to_mono_pcm(music_ / "a1.wav", kScanDecodeSeconds);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const std::string fp_a = pcm_fingerprint(decoded->samples, kRate, 2);
  EXPECT_EQ(
      rows("SELECT id, audio_hash, hash_state FROM track ORDER BY id"),
      (std::vector<std::string>{
          std::to_string(fresh) + "|" + fp_a + "|done",
          std::to_string(dup) + "|NULL|done",
          std::to_string(imported) + "|" +
              value("SELECT audio_hash FROM track WHERE id=" + std::to_string(imported)) + "|done",
          std::to_string(text_pending) + "|NULL|failed",
          std::to_string(text_done) + "|NULL|done",
          std::to_string(unplugged) + "|NULL|pending",
          std::to_string(absent) + "|NULL|pending",
          std::to_string(dead) + "|NULL|pending",
      }));
  EXPECT_NE(value("SELECT audio_hash FROM track WHERE id=" + std::to_string(imported)), fp_a);

  // The fresh track: all four analyses, the tempo naming its analysis.
  EXPECT_EQ(value("SELECT musical_key || '|' || analyzer_ver || '|' || (analyzed_at > 5) || '|' ||"
                  " (bpm_confidence IS NOT NULL) || (key_confidence IS NOT NULL) ||"
                  " (energy_rating BETWEEN 1 AND 10) || (peak_db IS NOT NULL)"
                  " FROM analysis WHERE track_id=" +
                  std::to_string(fresh)),
            "Am|tempo-autocorr-v1|1|1111");
  EXPECT_NEAR(std::stod(value("SELECT bpm FROM analysis WHERE track_id=" + std::to_string(fresh))),
              120.0, 1.2);
  // Imported tempo and key stay, and so does the analysis that named them.
  EXPECT_EQ(value("SELECT bpm || '|' || musical_key || '|' || analyzer_ver || '|' || analyzed_at"
                  " || '|' || (key_confidence IS NULL) || (energy_rating IS NOT NULL) ||"
                  " (gain_db IS NOT NULL) FROM analysis WHERE track_id=" +
                  std::to_string(imported)),
            "128.0|Am|rekordbox-import|5|111");
  // Undecodable files get no analysis, whether or not their hash was wanted.
  EXPECT_EQ(rows("SELECT track_id, bpm, musical_key, energy_rating, gain_db FROM analysis "
                 "WHERE track_id IN (" +
                 std::to_string(text_pending) + "," + std::to_string(text_done) + "," +
                 std::to_string(unplugged) + ") ORDER BY track_id"),
            (std::vector<std::string>{std::to_string(text_pending) + "|NULL|NULL|4|-1.0",
                                      std::to_string(text_done) + "|99.0|NULL|4|-1.0",
                                      std::to_string(unplugged) + "|NULL|NULL|NULL|NULL"}));
  // Presence only: nothing else of a file row changes; dead and track-less rows not at all.
  EXPECT_EQ(rows("SELECT rel_path, volume_id, state, size_bytes, mtime_ms, first_seen, last_seen "
                 "FROM file ORDER BY id"),
            (std::vector<std::string>{"a1.wav|1|present|0|7|3|4", "a2.wav|1|present|0|7|3|4",
                                      "b.wav|3|present|0|7|3|4", "t4.mp3|1|present|0|7|3|4",
                                      "t5.mp3|1|present|0|7|3|4", "a1.wav|2|missing|0|7|3|4",
                                      "gone.wav|3|missing|0|7|3|4", "b.wav|1|dead|0|7|3|4",
                                      "a1.wav.orphan|1|missing|0|7|3|4"}));

  // A second scan finds everything done: the same presence, nothing decoded
  // into a value, and not one row written.
  const int64_t before = total_changes();
  EXPECT_EQ(lib_.ok("scan_library"),
            R"({"checked":7,"present":5,"missing":2,"hashed":0,"hash_failed":0,)"
            R"("duplicates_found":0,"bpm_detected":0,"key_detected":0,"energy_rated":0,)"
            R"("gain_measured":0})");
  EXPECT_EQ(total_changes(), before);

  // The unplugged volume comes back: its file is present again, and its track
  // takes the fingerprint that is already held, as a duplicate.
  set_fixed_drive_table(
      DriveTable{{'E', "MUSIC", music_.path().string()}, {'F', "usb", music_.path().string()}});
  EXPECT_EQ(lib_.ok("scan_library"),
            R"({"checked":7,"present":6,"missing":1,"hashed":0,"hash_failed":0,)"
            R"("duplicates_found":1,"bpm_detected":1,"key_detected":1,"energy_rated":1,)"
            R"("gain_measured":1})");
  EXPECT_EQ(value("SELECT state FROM file WHERE volume_id=2"), "present");
}

TEST_F(LibraryScan, EmptyLibraryAndFailures) {
  EXPECT_EQ(lib_.ok("scan_library"),
            R"({"checked":0,"present":0,"missing":0,"hashed":0,"hash_failed":0,)"
            R"("duplicates_found":0,"bpm_detected":0,"key_detected":0,"energy_rated":0,)"
            R"("gain_measured":0})");
  // One second at 8 kHz: too short for a tempo or a key, so those stay null and
  // are tried again next time; energy and loudness are found.
  test::write_wav_s16(music_ / "short.wav", 1, 8000,
                      test::chord_with_beat(220.0, true, 120.0, 8000, 1.0));
  const int64_t t = add_track("short", "pending", "NULL, NULL, NULL, NULL, 'x', 5");
  add_file(3, "short.wav", t);
  EXPECT_EQ(lib_.ok("scan_library"),
            R"({"checked":1,"present":1,"missing":0,"hashed":1,"hash_failed":0,)"
            R"("duplicates_found":0,"bpm_detected":0,"key_detected":0,"energy_rated":1,)"
            R"("gain_measured":1})");
  EXPECT_EQ(value("SELECT hash_state || '|' || (bpm IS NULL) || (musical_key IS NULL) || "
                  "analyzer_ver FROM track JOIN analysis ON track_id = id"),
            "done|11x");

  lib_.db().poison();
  EXPECT_EQ(lib_.err("scan_library"), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace vesko
