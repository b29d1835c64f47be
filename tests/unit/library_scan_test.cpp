// scan_library through its command entry, over a fixed drive table and audio
// written by the test.
#include "commands/library_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decode/decode.hpp"
#include "decode/fingerprint.hpp"
#include "key/detect_key.hpp"
#include "linux/drives.hpp"
#include "support/analysis_signals.hpp"
#include "support/audio_fixtures.hpp"
#include "support/db_query.hpp"
#include "support/library_calls.hpp"
#include "support/scratch_dir.hpp"
#include "support/track_audio.hpp"
#include "workers/decode_pool.hpp"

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
  // One second at 8 kHz: too short for a tempo or a key, so those stay null
  // (remembered as found nothing in this audio); energy and loudness are found.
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

// White noise, the same for the same seed.
std::vector<int16_t> noise(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> sample(-12000, 12000);
  std::vector<int16_t> out(count);
  for (auto& x : out) x = static_cast<int16_t>(sample(rng));
  return out;
}

// Audio in which the analysers find no key (a pure tone, noise, silence), and
// files that can't be decoded at all, are decoded by the first scan only: the
// next scans decode a file again only when something that could change the
// answer changed. Decodes are counted where the scan asks for them.
TEST_F(LibraryScan, AudioThatGaveNothingIsDecodedAgainOnlyWhenItChanges) {
  namespace fs = std::filesystem;
  write_audio("tone.wav", test::sine(440.0, 16000, kRate, 4 * kRate));
  write_audio("noise.wav", noise(4 * kRate, 7));
  write_audio("silence.wav", std::vector<int16_t>(3 * kRate, 0));
  write_text("broken.mp3", "not audio at all\n");
  write_text("broken-done.mp3", "not audio either\n");
  const std::string nothing = "NULL, NULL, NULL, NULL, 'rekordbox-import', 5";
  const std::vector<int64_t> tracks = {
      add_track("tone", "done", nothing),         add_track("noise", "done", nothing),
      add_track("silence", "pending", nothing),   add_track("broken, pending", "pending", nothing),
      add_track("broken, done", "done", nothing),
  };
  const char* names[] = {"tone.wav", "noise.wav", "silence.wav", "broken.mp3", "broken-done.mp3"};
  for (size_t i = 0; i < tracks.size(); ++i) add_file(1, names[i], tracks[i]);
  auto file_id = [&](const std::string& rel) {
    return value("SELECT id FROM file WHERE rel_path='" + rel + "'");
  };
  const std::string tone = file_id("tone.wav"), noise_file = file_id("noise.wav"),
                    silence = file_id("silence.wav"), broken = file_id("broken-done.mp3");

  const std::string present_only =
      R"({"checked":5,"present":5,"missing":0,"hashed":0,"hash_failed":0,)"
      R"("duplicates_found":0,"bpm_detected":0,"key_detected":0,"energy_rated":0,)"
      R"("gain_measured":0})";
  const std::string all_misses =
      "SELECT file_id, analyzer, analyzer_ver, track_id, path, size_bytes, mtime_ns "
      "FROM analysis_miss ORDER BY file_id, analyzer";
  // What the scan remembers having found nothing in, by file id.
  auto misses_by_file = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& row : rows(all_misses)) {
      out[row.substr(0, row.find('|'))].push_back(row);
    }
    return out;
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    uint64_t decodes;
    std::set<std::string> files;  // whose remembered misses the scan rewrote
  };
  const Step steps[] = {
      {"first scan", [] {}, 5, {}},
      {"nothing changed", [] {}, 0, {}},
      {"one file touched",
       [&] {
         fs::last_write_time(music_ / "tone.wav",
                             fs::last_write_time(music_ / "tone.wav") + std::chrono::seconds(1));
       },
       1,
       {tone}},
      {"one file replaced by longer audio with the old time",
       [&] {
         const auto time = fs::last_write_time(music_ / "noise.wav");
         write_audio("noise.wav", noise(5 * kRate, 8));
         fs::last_write_time(music_ / "noise.wav", time);
       },
       1,
       {noise_file}},
      {"one file row moved to a copy of its file",
       [&] {
         fs::copy_file(music_ / "silence.wav", music_ / "moved.wav");
         fs::last_write_time(music_ / "moved.wav", fs::last_write_time(music_ / "silence.wav"));
         lib_.exec("UPDATE file SET rel_path='moved.wav' WHERE id=" + silence);
       },
       1,
       {silence}},
      {"an undecodable file changed",
       [&] { write_text("broken-done.mp3", "still not\n"); },
       1,
       {broken}},
      {"nothing changed again", [] {}, 0, {}},
      {"the key detector's version changed",
       [&] { lib_.exec("UPDATE analysis_miss SET analyzer_ver='key-0' WHERE analyzer='key'"); },
       3,
       {tone, noise_file, silence}},
      {"nothing changed after that", [] {}, 0, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const auto before = misses_by_file();
    const int64_t changes = total_changes();
    const uint64_t decodes = mono_decodes_asked();
    const std::string report = lib_.ok("scan_library");
    EXPECT_EQ(mono_decodes_asked() - decodes, step.decodes);
    const auto after = misses_by_file();
    std::set<std::string> rewritten;
    for (const auto& [file, rows] : after) {
      if (before.count(file) == 0 || before.at(file) != rows) rewritten.insert(file);
    }
    if (step.what != "first scan") {
      EXPECT_EQ(rewritten, step.files);
    }
    if (step.decodes == 0) {
      EXPECT_EQ(report, present_only);
      EXPECT_EQ(total_changes(), changes);
    }
    // No key was found, and none is shown.
    EXPECT_EQ(value("SELECT count(*) FROM analysis WHERE musical_key IS NOT NULL"), "0");
  }

  // What is remembered: the key for every decodable file, with the detector's
  // version and the file as it was read; the undecodable files as such.
  const std::string key_misses = value(
      "SELECT group_concat(file_id || ':' || analyzer_ver, ' ') FROM (SELECT * FROM analysis_miss"
      " WHERE analyzer='key' ORDER BY file_id)");
  EXPECT_EQ(key_misses, tone + ":" + kKeyVersion + " " + noise_file + ":" + kKeyVersion + " " +
                            silence + ":" + kKeyVersion);
  EXPECT_EQ(rows("SELECT f.rel_path, m.track_id = f.track_id, m.path, m.size_bytes, m.mtime_ns "
                 "FROM analysis_miss m JOIN file f ON f.id = m.file_id WHERE m.analyzer='key' "
                 "ORDER BY m.file_id"),
            ([&] {
              std::vector<std::string> expected;
              for (const char* rel : {"tone.wav", "noise.wav", "moved.wav"}) {
                const fs::path p = music_ / rel;
                struct stat st {};
                EXPECT_EQ(::stat(p.c_str(), &st), 0);
                expected.push_back(
                    std::string(rel) + "|1|" + p.string() + "|" + std::to_string(st.st_size) + "|" +
                    std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec));
              }
              return expected;
            }()));
  EXPECT_EQ(rows("SELECT f.rel_path FROM analysis_miss m JOIN file f ON f.id = m.file_id "
                 "WHERE m.analyzer='decode' ORDER BY m.file_id"),
            (std::vector<std::string>{"broken.mp3", "broken-done.mp3"}));
  // The undecodable pending track failed once; the silent one got its fingerprint.
  EXPECT_EQ(rows("SELECT hash_state FROM track ORDER BY id"),
            (std::vector<std::string>{"done", "done", "done", "failed", "done"}));
}

// Settings of the decode workers for one test, put back afterwards.
struct WorkersFor {
  explicit WorkersFor(size_t workers) {
    DecodeWorkerSettings s;
    s.workers = workers;
    set_decode_worker_settings(s);
  }
  ~WorkersFor() {
    enable_decode_workers("/proc/self/exe");
    set_decode_worker_settings({});
  }
};

// A decode that failed for want of a working decoder says nothing of the audio:
// nothing is remembered, and the next scan decodes the file.
TEST_F(LibraryScan, WorkerFailureIsTriedAgainAtTheNextScan) {
  struct Case {
    std::string file;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"no-worker.wav", [&] { enable_decode_workers((music_ / "no-such-program").string()); }},
      {"hangs.wav",
       [] {
         DecodeWorkerSettings s;
         s.workers = 1;
         s.hang_on = "hangs.wav";
         s.answer_limit = std::chrono::milliseconds(1000);
         s.answer_limit_per_mib = std::chrono::milliseconds(0);
         set_decode_worker_settings(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_audio(c.file, test::sine(440.0, 16000, kRate, 2 * kRate));
    const int64_t track = add_track(c.file, "done", "NULL, NULL, NULL, NULL, 'x', 5");
    add_file(1, c.file, track);
    const std::string misses =
        "SELECT count(*) FROM analysis_miss WHERE track_id=" + std::to_string(track);
    {
      WorkersFor workers(1);
      c.fail();
      const uint64_t decodes = mono_decodes_asked();
      lib_.ok("scan_library");
      EXPECT_EQ(mono_decodes_asked() - decodes, 1u);
      EXPECT_EQ(value(misses), "0");
    }
    for (const uint64_t expected : {1u, 0u}) {
      const uint64_t decodes = mono_decodes_asked();
      lib_.ok("scan_library");
      EXPECT_EQ(mono_decodes_asked() - decodes, expected);
    }
    EXPECT_NE(value(misses), "0");
  }
}

}  // namespace
}  // namespace vesko
