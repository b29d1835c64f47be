// Decoding in worker processes: files that crash or hang the decoder cost only
// themselves, and the answers are those of decoding in the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/library_scan.hpp"
#include "decode/decode.hpp"
#include "linux/drives.hpp"
#include "playback/deck_commands.hpp"
#include "support/audio_fixtures.hpp"
#include "support/db_query.hpp"
#include "support/decode_worker_probe.hpp"
#include "support/harness_session.hpp"
#include "support/library_calls.hpp"
#include "support/library_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/track_audio.hpp"
#include "workers/deck_segments.hpp"
#include "workers/decode_jobs.hpp"
#include "workers/decode_pool.hpp"
#include "workers/decode_worker.hpp"
#include "workers/wire.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::HarnessSession;
using test::wait_until;
using test::worker_children;

constexpr uint32_t kRate = 44100;

void write_chord(const fs::path& path, double root, double bpm, double seconds) {
  test::write_wav_s16(path, 2, kRate,
                      test::to_stereo(test::chord_with_beat(root, false, bpm, kRate, seconds)));
}

// A FLAC whose first 64 KiB are real and whose remaining 520 MiB are zero
// bytes, like a preallocated download that never finished. Sparse, so it
// costs no disk.
void write_zero_tailed_flac(const fs::path& path) {
  const fs::path wav = path.string() + ".wav";
  write_chord(wav, 220, 120, 20);
  ASSERT_TRUE(test::run_ffmpeg({"-i", wav.string(), "-c:a", "flac", path.string()}));
  fs::remove(wav);
  fs::resize_file(path, 64 * 1024);
  fs::resize_file(path, 64 * 1024 + (uintmax_t{520} << 20));
}

struct Hostile {
  std::string name;
  std::string file;
  std::vector<std::string> flags;  // harness options that set the worker's test hooks
  std::string text;                // what load_track answers for it
  std::string hash_state;          // what the scan leaves the track in
};

void PrintTo(const Hostile& h, std::ostream* os) {
  *os << h.name;
}

class HostileFile : public ::testing::TestWithParam<Hostile> {
 protected:
  HostileFile() {
    fs::create_directories(root());
    std::ofstream(lib_.dir() / "volumes.json")
        << R"([{"letter":"E","label":"MUSIC","root":")" + root().string() + R"("}])";
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  }
  fs::path root() const { return lib_.dir() / "vol"; }
  int64_t add(const std::string& title, const std::string& rel) {
    const int64_t id = lib_.add_track(title, std::nullopt, ", hash_state", ", 'pending'");
    const std::string t = std::to_string(id);
    lib_.exec("INSERT INTO analysis(track_id, analyzer_ver, analyzed_at) VALUES (" + t +
              ", 'x', 0)");
    lib_.exec(
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, first_seen, "
        "last_seen) VALUES (1, '" +
        rel + "', 0, 0, " + t + ", 0, 0)");
    return id;
  }
  testing::TempLibrary lib_;
};

TEST_P(HostileFile, CostsOnlyItself) {
  const Hostile& c = GetParam();
  write_chord(root() / c.file, 196, 100, 4);
  write_chord(root() / "good.wav", 220, 120, 8);
  const int64_t bad = add("bad", c.file);
  const int64_t good = add("good", "good.wav");

  std::vector<std::string> flags = {"--volumes", (lib_.dir() / "volumes.json").string()};
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  HarnessSession h(lib_.dir(), flags, lib_.dir() / "harness-err.txt");

  auto scan = h.call("scan_library");
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(scan.text, R"({"checked":2,"present":2,"missing":0,"hashed":1,"hash_failed":1,)"
                       R"("duplicates_found":0,"bpm_detected":1,"key_detected":1,"energy_rated":1,)"
                       R"("gain_measured":1})");

  auto loaded = h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(good) + "}");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  auto refused = h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(bad) + "}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, c.text);
  // The deck keeps the good track.
  auto status = h.call("deck_status", R"({"deck":0})");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_NE(status.text.find(R"("loaded":true)"), std::string::npos) << status.text;
  EXPECT_NE(status.text.find(R"("durationMs":8000.0)"), std::string::npos) << status.text;

  auto cues = h.call("generate_auto_cues");
  ASSERT_TRUE(cues.ok) << cues.text;
  EXPECT_NE(cues.text.find(R"("tracks_checked":2,)"), std::string::npos) << cues.text;
  EXPECT_NE(cues.text.find(R"("undecodable":1,)"), std::string::npos) << cues.text;

  EXPECT_TRUE(h.call("deck_status", R"({"deck":1})").ok);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(lib_.scalar("SELECT hash_state='" + c.hash_state +
                        "' FROM track WHERE id=" + std::to_string(bad)),
            1);
  EXPECT_EQ(lib_.scalar("SELECT bpm IS NULL FROM analysis WHERE track_id=" + std::to_string(bad)),
            1);
}

// The unfinished download that made FFmpeg abort: the decoder's bound on input
// that yields no audio ends the stream after the real part, so the file is
// used for what it holds and nothing crashes.
class ZeroTailedFlac : public HostileFile {};

TEST_F(ZeroTailedFlac, IsReadForItsRealAudioAndEndsThere) {
  write_zero_tailed_flac(root() / "unfinished.flac");
  write_chord(root() / "good.wav", 220, 120, 8);
  const int64_t bad = add("bad", "unfinished.flac");
  add("good", "good.wav");
  HarnessSession h(lib_.dir(), {"--volumes", (lib_.dir() / "volumes.json").string()},
                   lib_.dir() / "harness-err.txt");
  auto scan = h.call("scan_library");
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_NE(scan.text.find(R"("hashed":2,"hash_failed":0,)"), std::string::npos) << scan.text;
  auto loaded = h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(bad) + "}");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  auto cues = h.call("generate_auto_cues");
  ASSERT_TRUE(cues.ok) << cues.text;
  EXPECT_NE(cues.text.find(R"("undecodable":0,)"), std::string::npos) << cues.text;
  EXPECT_TRUE(h.call("deck_status", R"({"deck":0})").ok);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(lib_.scalar("SELECT hash_state='done' FROM track WHERE id=" + std::to_string(bad)), 1);
}

INSTANTIATE_TEST_SUITE_P(Decoders, HostileFile,
                         ::testing::Values(Hostile{"DecoderCrashes",
                                                   "crash-here.wav",
                                                   {"--decoder-crash-on", "crash-here"},
                                                   "decode: the decoder crashed (signal 11)",
                                                   "failed"},
                                           Hostile{"DecoderHangs",
                                                   "hang-here.wav",
                                                   {"--decoder-hang-on", "hang-here",
                                                    "--decoder-timeout-ms", "5000"},
                                                   "decode: the decoder stopped answering",
                                                   // the worker's fault, not the file's
                                                   "pending"}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------

// Settings for one test, put back afterwards.
class WorkerSettings {
 public:
  explicit WorkerSettings(size_t workers, bool in_process = false) {
    if (in_process) enable_decode_workers("");
    DecodeWorkerSettings s;
    s.workers = workers;
    set_decode_worker_settings(s);
  }
  ~WorkerSettings() {
    enable_decode_workers("/proc/self/exe");
    set_decode_worker_settings({});
  }
};

// The mixed library of the equality test: one file of each format, a lossless
// twin pair, a file that is not audio and one that is not there.
class MixedLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    music_ = new test::ScratchDir;
    const auto& m = *music_;
    int n = 0;
    auto make = [&](const std::string& name, std::vector<std::string> codec) {
      const fs::path wav = m / (name + ".src.wav");
      write_chord(wav, 150.0 + 20 * n, 90.0 + 7 * n, 10);
      ++n;
      std::vector<std::string> args = {"-i", wav.string()};
      args.insert(args.end(), codec.begin(), codec.end());
      args.push_back((m / name).string());
      ASSERT_TRUE(test::run_ffmpeg(args)) << name;
    };
    make("a.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
    make("b.m4a", {"-c:a", "aac", "-b:a", "160k"});
    make("c.flac", {"-c:a", "flac"});
    make("d.ogg", {"-c:a", "libvorbis"});
    write_chord(m / "e.wav", 300, 128, 10);
    ASSERT_TRUE(test::run_ffmpeg(
        {"-i", (m / "e.wav").string(), "-c:a", "flac", (m / "e-twin.flac").string()}));
    std::ofstream(m / "f.mp3") << "not audio at all\n";
    fs::copy_file(m / "a.mp3", m / "a-copy.mp3");
  }
  static void TearDownTestSuite() {
    delete music_;
    music_ = nullptr;
  }

  void SetUp() override {
    set_fixed_drive_table(DriveTable{{'E', "MUSIC", music_->path().string()}});
  }
  void TearDown() override { set_fixed_drive_table(std::nullopt); }

  // Scans a fresh library of the mixed files twice; answers both reports and every
  // row the scan can write (the time stamp of a found tempo only as present).
  std::vector<std::string> scan() {
    testing::TempLibrary lib;
    lib.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
    const char* files[] = {"a.mp3",       "b.m4a", "c.flac",   "d.ogg",     "e.wav",
                           "e-twin.flac", "f.mp3", "gone.wav", "a-copy.mp3"};
    for (size_t i = 0; i < std::size(files); ++i) {
      // The last row is a second file of the first track.
      const int64_t id = i + 1 == std::size(files) ? 1 : lib.add_track(files[i]);
      if (id != 1 || i == 0) {
        lib.exec("INSERT INTO analysis(track_id, analyzer_ver, analyzed_at) VALUES (" +
                 std::to_string(id) + ", 'import', 0)");
      }
      lib.exec(
          "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, first_seen, "
          "last_seen) VALUES (1, '" +
          std::string(files[i]) + "', 0, 0, " + std::to_string(id) + ", 0, 0)");
    }
    std::vector<std::string> out;
    uint64_t decodes = 0;
    for (int pass = 0; pass < 2; ++pass) {
      decodes = mono_decodes_asked();
      auto report = scan_library(lib.db());
      if (!report.ok()) return {report.error()};
      std::string text;
      JsonWriter w(text);
      write_json(w, *report);
      out.push_back(text);
    }
    out.push_back("the rescan decoded " + std::to_string(mono_decodes_asked() - decodes));
    auto g = lib.db().lock();
    for (auto& row : test::query_rows(
             g->conn(),
             "SELECT t.id, t.audio_hash, t.hash_state, a.bpm, a.bpm_confidence, a.analyzer_ver, "
             "a.analyzed_at > 0, a.musical_key, a.key_confidence, a.energy_rating, a.gain_db, "
             "a.peak_db FROM track t LEFT JOIN analysis a ON a.track_id = t.id ORDER BY t.id")) {
      out.push_back(row);
    }
    for (auto& row : test::query_rows(g->conn(), "SELECT id, state FROM file ORDER BY id")) {
      out.push_back(row);
    }
    return out;
  }

  static test::ScratchDir* music_;
};
test::ScratchDir* MixedLibrary::music_ = nullptr;

TEST_F(MixedLibrary, OneWorkerManyWorkersAndInProcessScanAlike) {
  std::vector<std::string> in_process, one, many;
  {
    WorkerSettings s(1, true);
    in_process = scan();
  }
  {
    WorkerSettings s(1);
    one = scan();
  }
  {
    WorkerSettings s(8);
    many = scan();
  }
  ASSERT_FALSE(in_process.empty());
  EXPECT_EQ(in_process[0],
            R"({"checked":9,"present":8,"missing":1,"hashed":5,"hash_failed":1,)"
            R"("duplicates_found":1,"bpm_detected":6,"key_detected":3,"energy_rated":6,)"
            R"("gain_measured":6})");
  // The rescan decodes nothing: not the tracks whose key was not found, nor
  // the file that is not audio.
  EXPECT_EQ(in_process[1],
            R"({"checked":9,"present":8,"missing":1,"hashed":0,"hash_failed":0,)"
            R"("duplicates_found":0,"bpm_detected":0,"key_detected":0,"energy_rated":0,)"
            R"("gain_measured":0})");
  EXPECT_EQ(in_process[2], "the rescan decoded 0");
  EXPECT_EQ(one, in_process);
  EXPECT_EQ(many, in_process);
}

// The deck's buffer from a worker is the program's own decoding, byte for byte.
TEST_F(MixedLibrary, DeckBufferFromAWorkerEqualsTheSerialDecode) {
  WorkerSettings s(2);
  for (const char* name : {"a.mp3", "b.m4a", "c.flac", "d.ogg", "e.wav"}) {
    SCOPED_TRACE(name);
    const fs::path path = music_->path() / name;
    auto here = decode_to_stereo(path);
    auto there = decode_deck_buffer(path);
    ASSERT_TRUE(here.ok()) << here.error();
    ASSERT_TRUE(there.ok()) << there.error();
    EXPECT_EQ(there->frames, here->frames);
    EXPECT_EQ(there->sample_rate, here->sample_rate);
    ASSERT_EQ(there->samples.size(), here->samples.size());
    EXPECT_EQ(std::memcmp(there->samples.data(), here->samples.data(),
                          here->samples.size() * sizeof(float)),
              0);
  }
  auto missing = decode_deck_buffer(music_->path() / "none.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), decode_to_stereo(music_->path() / "none.wav").error());
}

// Mono answers carry the analyses and, when asked, the samples themselves.
TEST_F(MixedLibrary, MonoAnswerCarriesSamplesAndAnalyses) {
  WorkerSettings s(1);
  const fs::path path = music_->path() / "c.flac";
  auto here = decode_and_analyse_here({path, 120, 0x7f});
  auto there = decode_and_analyse({path, 120, 0x7f});
  ASSERT_TRUE(here.ok()) << here.error();
  ASSERT_TRUE(there.ok()) << there.error();
  EXPECT_EQ(there->samples, here->samples);
  EXPECT_EQ(there->frames, here->samples.size());
  EXPECT_EQ(there->fingerprint, here->fingerprint);
  ASSERT_TRUE(there->tempo && here->tempo);
  EXPECT_EQ(there->tempo->bpm, here->tempo->bpm);
  EXPECT_EQ(there->tempo->confidence, here->tempo->confidence);
  ASSERT_EQ(there->key.has_value(), here->key.has_value());
  if (here->key) {
    EXPECT_EQ(there->key->key, here->key->key);
    EXPECT_EQ(there->key->confidence, here->key->confidence);
  }
  ASSERT_TRUE(there->energy && here->energy);
  EXPECT_EQ(there->energy->rating, here->energy->rating);
  EXPECT_EQ(there->energy->brightness_part, here->energy->brightness_part);
  ASSERT_TRUE(there->loudness && here->loudness);
  EXPECT_EQ(there->loudness->gain_db, here->loudness->gain_db);
  EXPECT_EQ(there->loudness->peak_db, here->loudness->peak_db);
  ASSERT_TRUE(there->intro_outro && here->intro_outro);
  EXPECT_EQ(there->intro_outro->intro, here->intro_outro->intro);
  EXPECT_EQ(there->intro_outro->outro, here->intro_outro->outro);
}

// A scan may pass over decodings it started (a file gone meanwhile); the
// window moves on instead of waiting for them to be taken.
TEST_F(MixedLibrary, BatchPassedOverJobsDoNotStallLaterOnes) {
  WorkerSettings s(1);
  const fs::path good = music_->path() / "e.wav";
  std::vector<MonoRequest> jobs(12, MonoRequest{good, 120, kMonoLoudness});
  jobs[3].path = music_->path() / "gone.wav";
  DecodeBatch batch(jobs);
  auto first = batch.take(1);
  ASSERT_TRUE(first.ok()) << first.error();
  auto far = batch.take(9);  // beyond the window of two after the last taken
  ASSERT_TRUE(far.ok()) << far.error();
  EXPECT_EQ(far->loudness->gain_db, first->loudness->gain_db);
}

// ---------------------------------------------------------------------------

bool same_buffer(const DeckBuffer& a, const DeckBuffer& b) {
  return a.frames == b.frames && a.sample_rate == b.sample_rate &&
         a.samples.size() == b.samples.size() &&
         std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0;
}

// Files long enough for a deck load in parts, in the formats whose packets
// decode on their own.
class LongFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir;
    const auto& d = *dir_;
    const auto chord = test::to_stereo(test::chord_with_beat(233, true, 126, kRate, 45));
    test::write_wav_s16(d / "s16.wav", 2, kRate, chord);
    std::vector<int32_t> wide(chord.size());
    for (size_t i = 0; i < chord.size(); ++i) wide[i] = chord[i] * 256 + static_cast<int>(i % 251);
    test::write_wav_s24(d / "s24.wav", 2, kRate, wide);
    ASSERT_TRUE(test::run_ffmpeg(
        {"-i", (d / "s16.wav").string(), "-c:a", "flac", (d / "s16.flac").string()}));
    ASSERT_TRUE(test::run_ffmpeg({"-i", (d / "s24.wav").string(), "-c:a", "flac", "-sample_fmt",
                                  "s32", (d / "s24.flac").string()}));
    ASSERT_TRUE(test::run_ffmpeg(
        {"-i", (d / "s16.wav").string(), "-ac", "1", "-c:a", "flac", (d / "mono.flac").string()}));
    // A FLAC with bytes of a frame in the middle overwritten.
    fs::copy_file(d / "s16.flac", d / "damaged.flac");
    std::fstream f(d / "damaged.flac", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(d / "s16.flac") / 2));
    f << std::string(3000, '\xff');
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::ScratchDir* dir_;
};
test::ScratchDir* LongFiles::dir_ = nullptr;

// Parts joined at any frame, inside a codec frame or on its edge, are the serial
// decoding byte for byte.
TEST_F(LongFiles, PartsJoinedAtAnyFrameAreTheSerialDecode) {
  const std::vector<std::vector<uint64_t>> cuts = {
      {4096 * 100 + 1234},            // inside a FLAC frame
      {4096 * 200, 4096 * 400},       // on frame edges
      {1, 500001, 1000002, 1500003},  // many, one frame in
      {kRate * 45 - 1},               // the last part is one frame
  };
  for (const char* name : {"s16.wav", "s24.wav", "s16.flac", "s24.flac", "mono.flac"}) {
    SCOPED_TRACE(name);
    const fs::path path = *dir_ / name;
    auto serial = decode_to_stereo(path);
    ASSERT_TRUE(serial.ok()) << serial.error();
    for (const auto& cut : cuts) {
      std::vector<float> joined;
      uint64_t first = 0;
      bool clean = true;
      for (size_t k = 0; k <= cut.size(); ++k) {
        const uint64_t end = k < cut.size() ? cut[k] : kToStreamEnd;
        auto part = decode_deck_segment(path, first, end);
        ASSERT_TRUE(part.ok()) << part.error();
        clean = clean && part->clean;
        if (k < cut.size()) {
          EXPECT_EQ(part->samples.size(), 2 * (end - first));
        }
        joined.insert(joined.end(), part->samples.begin(), part->samples.end());
        first = end;
      }
      EXPECT_TRUE(clean) << "cut at " << cut[0];
      ASSERT_EQ(joined.size(), serial->samples.size()) << "cut at " << cut[0];
      EXPECT_EQ(std::memcmp(joined.data(), serial->samples.data(), joined.size() * sizeof(float)),
                0)
          << "cut at " << cut[0];
    }
  }
}

TEST_F(LongFiles, DeckLoadInPartsEqualsTheSerialDecode) {
  WorkerSettings s(3);
  for (const char* name : {"s16.wav", "s24.flac", "mono.flac"}) {
    SCOPED_TRACE(name);
    const fs::path path = *dir_ / name;
    auto serial = decode_to_stereo(path);
    ASSERT_TRUE(serial.ok()) << serial.error();
    auto parts = decode_deck_buffer_in_parts(path);
    ASSERT_TRUE(parts.has_value()) << "not decoded in parts";
    ASSERT_TRUE(parts->ok()) << parts->error();
    EXPECT_TRUE(same_buffer(parts->value(), *serial));
  }
  // Damage in the middle: whether or not the parts see it, the answer is the
  // serial decoding's.
  const fs::path damaged = *dir_ / "damaged.flac";
  auto serial = decode_to_stereo(damaged);
  auto loaded = decode_deck_buffer(damaged);
  ASSERT_EQ(loaded.ok(), serial.ok());
  if (serial.ok()) {
    EXPECT_TRUE(same_buffer(*loaded, *serial));
  }
}

// ---------------------------------------------------------------------------

// Lossy files whose packets depend on the ones before: each part is decoded
// from a pre-roll before its cut. The table is the proof that the joined parts
// are the serial decoding, for every kind of file the workers split this way.
struct LossyEncoding {
  std::string file;
  uint32_t rate;
  std::vector<std::string> codec;
};

const std::vector<LossyEncoding>& lossy_encodings() {
  static const std::vector<LossyEncoding> table = {
      // libmp3lame: joint stereo unless said otherwise; the Xing/LAME header
      // with the encoder delay unless -write_xing 0.
      {"cbr128-44k.mp3", 44100, {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"cbr320-48k-noxing.mp3", 48000, {"-c:a", "libmp3lame", "-b:a", "320k", "-write_xing", "0"}},
      {"cbr32-48k.mp3", 48000, {"-c:a", "libmp3lame", "-b:a", "32k"}},  // deepest reservoir
      {"cbr192-44k-stereo.mp3",
       44100,
       {"-c:a", "libmp3lame", "-b:a", "192k", "-joint_stereo", "0"}},
      {"vbr2-44k.mp3", 44100, {"-c:a", "libmp3lame", "-q:a", "2"}},
      {"vbr6-48k-noxing.mp3", 48000, {"-c:a", "libmp3lame", "-q:a", "6", "-write_xing", "0"}},
      {"vbr9-44k-noxing.mp3", 44100, {"-c:a", "libmp3lame", "-q:a", "9", "-write_xing", "0"}},
      {"cbr64-22k.mp3", 22050, {"-c:a", "libmp3lame", "-b:a", "64k"}},  // MPEG-2, one granule
      {"mono-44k.mp3", 44100, {"-ac", "1", "-c:a", "libmp3lame", "-b:a", "96k"}},
      {"vorbis-q4-44k.ogg", 44100, {"-c:a", "libvorbis", "-q:a", "4"}},
      {"vorbis-q0-48k.ogg", 48000, {"-c:a", "libvorbis", "-q:a", "0"}},
      {"vorbis-q9-44k.ogg", 44100, {"-c:a", "libvorbis", "-q:a", "9"}},
  };
  return table;
}

// 45 s of two different chords on the two channels, with noise bursts, so the
// encoders' stereo modes, window switching and bit reservoirs all get used.
void write_lossy_source(const fs::path& path, uint32_t rate) {
  const auto left = test::chord_with_beat(196, true, 124, rate, 45);
  const auto right = test::chord_with_beat(262, false, 93, rate, 45);
  std::vector<int16_t> both(2 * left.size());
  uint32_t noise = 12345;
  for (size_t i = 0; i < left.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const bool burst = (i / (rate / 4)) % 7 == 3;
    const int n = burst ? static_cast<int>(noise >> 20) - 2048 : 0;
    both[2 * i] = static_cast<int16_t>(std::clamp(left[i] + n, -32768, 32767));
    both[2 * i + 1] = static_cast<int16_t>(std::clamp(right[i] - n / 2, -32768, 32767));
  }
  test::write_wav_s16(path, 2, rate, both);
}

class LossyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir;
    const auto& d = *dir_;
    for (uint32_t rate : {22050u, 44100u, 48000u})
      write_lossy_source(d / ("src" + std::to_string(rate) + ".wav"), rate);
    for (const LossyEncoding& e : lossy_encodings()) {
      std::vector<std::string> args = {"-i",
                                       (d / ("src" + std::to_string(e.rate) + ".wav")).string()};
      args.insert(args.end(), e.codec.begin(), e.codec.end());
      args.push_back((d / e.file).string());
      ASSERT_TRUE(test::run_ffmpeg(args)) << e.file;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::ScratchDir* dir_;
};
test::ScratchDir* LossyFiles::dir_ = nullptr;

TEST_F(LossyFiles, PartsCutAtPacketsJoinToTheSerialDecode) {
  for (const LossyEncoding& e : lossy_encodings()) {
    SCOPED_TRACE(e.file);
    const fs::path path = *dir_ / e.file;
    auto serial = decode_to_stereo(path);
    ASSERT_TRUE(serial.ok()) << serial.error();
    auto plan = plan_deck_decode(path);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_FALSE(plan->independent);
    EXPECT_GT(plan->preroll, 0u);
    EXPECT_EQ(plan->sample_rate, e.rate);
    // Cut as the workers are: by the container's claim of the length, which
    // for an MP3 without a header is only a guess from its first frame.
    const uint64_t frames = plan->estimated_frames;
    ASSERT_GT(frames, 20u * e.rate);
    std::vector<std::pair<std::string, std::vector<uint64_t>>> cuts;
    for (uint64_t parts : {2, 3, 8}) {
      std::vector<uint64_t> at;
      for (uint64_t k = 1; k < parts; ++k) at.push_back(frames * k / parts);
      cuts.emplace_back(std::to_string(parts) + " parts", at);
    }
    // Cuts one second from either end, and where MP3 frames start.
    cuts.emplace_back("near the ends", std::vector<uint64_t>{e.rate, frames - e.rate});
    cuts.emplace_back("on MP3 frame edges", std::vector<uint64_t>{1152 * 300, 1152 * 600});
    for (const auto& [what, cut] : cuts) {
      SCOPED_TRACE(what);
      std::vector<float> joined;
      uint64_t first = 0;
      for (size_t k = 0; k <= cut.size(); ++k) {
        const uint64_t end = k < cut.size() ? cut[k] : kToStreamEnd;
        auto part = decode_deck_segment(path, first, end);
        ASSERT_TRUE(part.ok()) << part.error();
        ASSERT_TRUE(part->clean) << "part " << k;
        // A part's seam is the end of the part before it.
        if (k == 0) {
          EXPECT_TRUE(part->seam.empty());
        } else {
          ASSERT_FALSE(part->seam.empty()) << "part " << k;
          ASSERT_LE(part->seam.size(), joined.size());
          EXPECT_EQ(
              std::memcmp(part->seam.data(), joined.data() + joined.size() - part->seam.size(),
                          part->seam.size() * sizeof(float)),
              0)
              << "seam of part " << k;
        }
        joined.insert(joined.end(), part->samples.begin(), part->samples.end());
        first = end;
      }
      ASSERT_EQ(joined.size(), serial->samples.size());
      EXPECT_EQ(std::memcmp(joined.data(), serial->samples.data(), joined.size() * sizeof(float)),
                0);
    }
  }
}

TEST_F(LossyFiles, DeckLoadInPartsEqualsTheSerialDecode) {
  WorkerSettings s(3);
  for (const LossyEncoding& e : lossy_encodings()) {
    SCOPED_TRACE(e.file);
    const fs::path path = *dir_ / e.file;
    auto serial = decode_to_stereo(path);
    ASSERT_TRUE(serial.ok()) << serial.error();
    auto parts = decode_deck_buffer_in_parts(path);
    ASSERT_TRUE(parts.has_value()) << "not decoded in parts";
    ASSERT_TRUE(parts->ok()) << parts->error();
    EXPECT_TRUE(same_buffer(parts->value(), *serial));
  }
}

// Kinds not in the table stay on one worker, with the serial decoding's answer:
// AAC (the decoder's noise substitution draws from a generator that runs on
// from the start of the stream, so parts cut from a pre-roll differ wherever
// the encoder used it, as FFmpeg's own encoder does by default), Opus, MP3 in
// another container. A damaged MP3 gets the serial answer whichever way it goes.
TEST_F(LossyFiles, OtherKindsAndDamageGetTheSerialDecode) {
  const auto& d = *dir_;
  const std::string src = (d / "src48000.wav").string();
  ASSERT_TRUE(test::run_ffmpeg({"-i", src, "-c:a", "aac", (d / "lc.m4a").string()}));
  ASSERT_TRUE(test::run_ffmpeg({"-i", src, "-c:a", "aac", (d / "adts.aac").string()}));
  ASSERT_TRUE(test::run_ffmpeg({"-i", src, "-c:a", "libopus", (d / "opus.ogg").string()}));
  ASSERT_TRUE(test::run_ffmpeg({"-i", src, "-c:a", "libmp3lame", (d / "mp3.mka").string()}));
  fs::copy_file(d / "vbr2-44k.mp3", d / "damaged.mp3");
  {
    std::fstream f(d / "damaged.mp3", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(d / "damaged.mp3") * 2 / 3));
    f << std::string(5000, '\x55');
  }
  WorkerSettings s(3);
  for (const char* name : {"lc.m4a", "adts.aac", "opus.ogg", "mp3.mka", "damaged.mp3"}) {
    SCOPED_TRACE(name);
    const fs::path path = d / name;
    auto serial = decode_to_stereo(path);
    ASSERT_TRUE(serial.ok()) << serial.error();
    if (std::string(name) != "damaged.mp3") {
      auto plan = plan_deck_decode(path);
      ASSERT_TRUE(plan.ok()) << plan.error();
      EXPECT_EQ(plan->preroll, 0u);
      EXPECT_FALSE(decode_deck_buffer_in_parts(path).has_value());
    }
    auto loaded = decode_deck_buffer(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(same_buffer(*loaded, *serial));
  }
}

// ---------------------------------------------------------------------------

// An Ogg Vorbis file FFmpeg refuses whole, its three header packets repeated at
// the start of its second page as in some libVorbis 1.3.1 files, is read by
// the reference decoder: it scans, analyses and plays, decoded in one piece.
class RepeatedVorbisHeaders : public HostileFile {};

TEST_F(RepeatedVorbisHeaders, ScansAnalysesAndLoadsInOnePiece) {
  const fs::path path = root() / "repeated.ogg";
  test::write_ogg_vorbis(path, 2, kRate,
                         test::to_stereo(test::chord_with_beat(220, false, 120, kRate, 8)), true);
  ASSERT_FALSE(test::run_program({"ffprobe", "-v", "quiet", path.string()}));
  const int64_t id = add("repeated", "repeated.ogg");
  {
    HarnessSession h(lib_.dir(), {"--volumes", (lib_.dir() / "volumes.json").string()},
                     lib_.dir() / "harness-err.txt");
    auto scan = h.call("scan_library");
    ASSERT_TRUE(scan.ok) << scan.text;
    EXPECT_EQ(scan.text, R"({"checked":1,"present":1,"missing":0,"hashed":1,"hash_failed":0,)"
                         R"("duplicates_found":0,"bpm_detected":1,"key_detected":1,)"
                         R"("energy_rated":1,"gain_measured":1})");
    auto loaded = h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(id) + "}");
    ASSERT_TRUE(loaded.ok) << loaded.text;
    auto status = h.call("deck_status", R"({"deck":0})");
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_NE(status.text.find(R"("durationMs":8000.0)"), std::string::npos) << status.text;
    auto cues = h.call("generate_auto_cues");
    ASSERT_TRUE(cues.ok) << cues.text;
    EXPECT_NE(cues.text.find(R"("undecodable":0,)"), std::string::npos) << cues.text;
    EXPECT_EQ(h.finish(), 0);
  }
  const std::string t = std::to_string(id);
  EXPECT_EQ(
      lib_.scalar("SELECT hash_state='done' AND audio_hash IS NOT NULL FROM track WHERE id=" + t),
      1);
  EXPECT_EQ(lib_.scalar("SELECT bpm IS NOT NULL FROM analysis WHERE track_id=" + t), 1);

  // One piece: the reference decoder reads forward only.
  WorkerSettings s(3);
  auto plan = plan_deck_decode(path);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_FALSE(plan->independent);
  EXPECT_EQ(plan->preroll, 0u);
  EXPECT_FALSE(decode_deck_buffer_in_parts(path).has_value());
  auto serial = decode_to_stereo(path);
  ASSERT_TRUE(serial.ok()) << serial.error();
  EXPECT_EQ(serial->frames, 8u * kRate);
  auto deck = decode_deck_buffer(path);
  ASSERT_TRUE(deck.ok()) << deck.error();
  EXPECT_TRUE(same_buffer(*deck, *serial));
  auto here = decode_and_analyse_here({path, 120, kMonoFingerprint | kMonoSamples});
  auto there = decode_and_analyse({path, 120, kMonoFingerprint | kMonoSamples});
  ASSERT_TRUE(here.ok()) << here.error();
  ASSERT_TRUE(there.ok()) << there.error();
  EXPECT_EQ(there->samples, here->samples);
  EXPECT_EQ(there->fingerprint, here->fingerprint);
}

// ---------------------------------------------------------------------------

// PCM in each sample format a file can hold, with its extreme codes: every
// decoding follows the conversion table for the file's own format, whatever
// form FFmpeg hands the samples over in (signed 8-bit as unsigned, unsigned
// 16/24/32-bit as signed, 24-bit in the top of 32 bits). FFmpeg's own scale
// would give signed 8-bit 127 as 127/128 and unsigned 16-bit 65535 as 1.0.
struct PcmFormatRow {
  std::string name;
  std::string raw;   // ffmpeg's name of the raw format the bytes are written in
  std::string file;  // its extension picks the container
  int bytes;
  bool big_endian;
  bool floating;
  std::vector<double> codes;                // the most negative, around zero, the most positive
  std::function<float(double)> conversion;  // the table's row
};

void PrintTo(const PcmFormatRow& row, std::ostream* os) {
  *os << row.name;
}

const std::vector<PcmFormatRow>& pcm_format_rows() {
  const auto u = [](double bias, float scale) {
    return [=](double x) { return static_cast<float>(x - bias) * scale; };
  };
  const auto s = [](float divisor) {
    return [=](double x) { return static_cast<float>(x) / divisor; };
  };
  const auto u32 = [](double x) { return static_cast<float>(x / 4294967295.0 * 2.0 - 1.0); };
  const auto s32 = [](double x) { return static_cast<float>(x) * 0x1p-31f; };
  const auto as_float = [](double x) { return static_cast<float>(x); };
  static const std::vector<PcmFormatRow> rows = {
      {"u8", "u8", "u8.wav", 1, false, false, {0, 1, 127, 128, 129, 254, 255}, u(128, 0.0078125f)},
      {"u16le",
       "u16le",
       "u16le.nut",
       2,
       false,
       false,
       {0, 1, 32767, 32768, 32769, 65534, 65535},
       u(32768, 0x1p-15f)},
      {"u16be",
       "u16be",
       "u16be.nut",
       2,
       true,
       false,
       {0, 1, 32767, 32768, 32769, 65534, 65535},
       u(32768, 0x1p-15f)},
      {"u24le",
       "u24le",
       "u24le.nut",
       3,
       false,
       false,
       {0, 1, 8388607, 8388608, 8388609, 16777214, 16777215},
       u(8388608, 0x1p-23f)},
      {"u24be",
       "u24be",
       "u24be.nut",
       3,
       true,
       false,
       {0, 1, 8388607, 8388608, 8388609, 16777214, 16777215},
       u(8388608, 0x1p-23f)},
      {"u32le",
       "u32le",
       "u32le.nut",
       4,
       false,
       false,
       {0, 1, 2147483647, 2147483648.0, 2147483649.0, 4294967294.0, 4294967295.0},
       u32},
      {"u32be",
       "u32be",
       "u32be.nut",
       4,
       true,
       false,
       {0, 1, 2147483647, 2147483648.0, 2147483649.0, 4294967294.0, 4294967295.0},
       u32},
      {"s8", "s8", "s8.aiff", 1, false, false, {-128, -127, -1, 0, 1, 126, 127}, s(127.0f)},
      {"s16le",
       "s16le",
       "s16.wav",
       2,
       false,
       false,
       {-32768, -32767, -1, 0, 1, 32766, 32767},
       s(32767.0f)},
      {"s24le",
       "s24le",
       "s24.wav",
       3,
       false,
       false,
       {-8388608, -8388607, -1, 0, 1, 8388606, 8388607},
       s(8388607.0f)},
      {"s32le",
       "s32le",
       "s32.wav",
       4,
       false,
       false,
       {-2147483648.0, -2147483647, -1, 0, 1, 2147483646, 2147483647},
       s32},
      {"f32le", "f32le", "f32.wav", 4, false, true, {-1.5, -1, -0.5, 0, 0.25, 1, 1.5}, as_float},
      {"f64le", "f64le", "f64.wav", 8, false, true, {-1.5, -1, -0.3, 0, 1e-10, 1, 1.5}, as_float},
  };
  return rows;
}

// Stereo frames that pair every code with every code, again and again.
constexpr uint32_t kPcmRate = 2000;
constexpr size_t kPcmFrames = 41 * kPcmRate;  // long enough for two parts

std::pair<double, double> pcm_frame(const PcmFormatRow& row, size_t i) {
  const size_t k = row.codes.size();
  return {row.codes[i % k], row.codes[(i / k) % k]};
}

void put_code(std::string& out, const PcmFormatRow& row, double code) {
  uint64_t bits;
  if (row.floating && row.bytes == 4) {
    const float f = static_cast<float>(code);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    bits = b;
  } else if (row.floating) {
    std::memcpy(&bits, &code, 8);
  } else {
    bits = static_cast<uint64_t>(static_cast<int64_t>(code));  // two's complement when negative
  }
  for (int b = 0; b < row.bytes; ++b) {
    const int shift = 8 * (row.big_endian ? row.bytes - 1 - b : b);
    out.push_back(static_cast<char>(bits >> shift));
  }
}

// The mono sample of a frame, as the text makes it from the two channels.
int16_t table_mono(float left, float right) {
  float average = (0.0f + left + right) / 2.0f;
  if (average != average) return 0;
  average = std::clamp(average, -1.0f, 1.0f);
  return static_cast<int16_t>(average * 32767.0f);
}

class FileSampleFormats : public ::testing::TestWithParam<PcmFormatRow> {};

TEST_P(FileSampleFormats, EveryDecodingFollowsTheTable) {
  const PcmFormatRow& row = GetParam();
  test::ScratchDir dir;
  std::string raw;
  for (size_t i = 0; i < kPcmFrames; ++i) {
    const auto [left, right] = pcm_frame(row, i);
    put_code(raw, row, left);
    put_code(raw, row, right);
  }
  const fs::path raw_path = dir / "samples.raw";
  std::ofstream(raw_path, std::ios::binary) << raw;
  const fs::path path = dir / row.file;
  ASSERT_TRUE(test::run_ffmpeg({"-f", row.raw, "-ar", std::to_string(kPcmRate), "-ac", "2", "-i",
                                raw_path.string(), "-c:a", "copy", path.string()}));

  std::vector<float> stereo(2 * kPcmFrames);
  std::vector<int16_t> mono(kPcmFrames);
  for (size_t i = 0; i < kPcmFrames; ++i) {
    const auto [left, right] = pcm_frame(row, i);
    stereo[2 * i] = row.conversion(left);
    stereo[2 * i + 1] = row.conversion(right);
    mono[i] = table_mono(stereo[2 * i], stereo[2 * i + 1]);
  }
  const auto same_samples = [&](const std::vector<float>& got) {
    return got.size() == stereo.size() &&
           std::memcmp(got.data(), stereo.data(), stereo.size() * sizeof(float)) == 0;
  };

  auto serial_mono = decode_to_mono_pcm(path, 120);
  ASSERT_TRUE(serial_mono.ok()) << serial_mono.error();
  ASSERT_EQ(serial_mono->samples.size(), kPcmFrames);
  for (size_t i = 0; i < row.codes.size() * row.codes.size(); ++i) {
    const auto [left, right] = pcm_frame(row, i);
    ASSERT_EQ(serial_mono->samples[i], mono[i]) << "codes " << left << ", " << right;
  }
  EXPECT_EQ(serial_mono->samples, mono);
  auto serial = decode_to_stereo(path);
  ASSERT_TRUE(serial.ok()) << serial.error();
  for (size_t i = 0; i < row.codes.size(); ++i) {
    ASSERT_EQ(serial->samples[2 * i], stereo[2 * i]) << "code " << row.codes[i];
  }
  EXPECT_TRUE(same_samples(serial->samples));

  // In the workers: the analysers' decoding, and the deck's in parts.
  WorkerSettings s(3);
  auto worker_mono = decode_and_analyse({path, 120, kMonoSamples});
  ASSERT_TRUE(worker_mono.ok()) << worker_mono.error();
  EXPECT_EQ(worker_mono->samples, mono);
  auto parts = decode_deck_buffer_in_parts(path);
  ASSERT_TRUE(parts.has_value()) << "not decoded in parts";
  ASSERT_TRUE(parts->ok()) << parts->error();
  EXPECT_TRUE(same_samples(parts->value().samples));
}

INSTANTIATE_TEST_SUITE_P(Formats, FileSampleFormats, ::testing::ValuesIn(pcm_format_rows()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------

// A reply that does not hold together is refused, never trusted.
TEST(DecodeReplies, GarbledRepliesAreRefused) {
  DeckBuffer b;
  b.samples = {0.5f, -0.5f, 0.25f, -0.25f};
  b.frames = 2;
  b.sample_rate = 8000;
  const std::string good = encode_stereo_reply(b);
  const auto sealed = [&] { return wire::sealed_memfd(b.samples.data(), 16); };
  const auto unsealed = [] {
    const int fd = ::memfd_create("t", MFD_CLOEXEC);
    const float v[4] = {};
    EXPECT_EQ(::write(fd, v, sizeof v), 16);
    return fd;
  };
  DeckBuffer odd = b;
  odd.frames = 3;
  struct Case {
    std::string name;
    std::string bytes;
    std::function<int()> fd;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"whole", good, sealed, true},
      {"error text", encode_error_reply("open: gone"), [] { return -1; }, true},
      {"truncated", good.substr(0, good.size() - 1), sealed, false},
      {"trailing bytes", good + "x", sealed, false},
      {"no memfd", good, [] { return -1; }, false},
      {"memfd not sealed", good, unsealed, false},
      {"memfd of another size", good, [&] { return wire::sealed_memfd(b.samples.data(), 8); },
       false},
      {"frames disagree with samples", encode_stereo_reply(odd), sealed, false},
      {"error with a memfd", encode_error_reply("x"), sealed, false},
      {"empty error", encode_error_reply(""), [] { return -1; }, false},
      {"unknown status", std::string(1, '\x07') + good.substr(1), sealed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DeckBuffer> out = Err("unset");
    EXPECT_EQ(decode_stereo_reply(c.bytes, c.fd(), out), c.accepted);
    if (c.name == "whole") {
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(out->samples, b.samples);
    }
    if (c.name == "error text") {
      EXPECT_EQ(out.error(), "open: gone");
    }
  }
}

// ---------------------------------------------------------------------------

// A library on a fixed drive holding the files of one folder, loaded onto the
// decks in this process.
class DeckLoads : public ::testing::Test {
 protected:
  DeckLoads() {
    set_fixed_drive_table(DriveTable{{'E', "MUSIC", music_.path().string()}});
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  }
  ~DeckLoads() override { set_fixed_drive_table(std::nullopt); }
  int64_t add(const std::string& rel) {
    const int64_t id = lib_.add_track(rel);
    lib_.exec(
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, first_seen, "
        "last_seen) VALUES (1, '" +
        rel + "', 0, 0, " + std::to_string(id) + ", 0, 0)");
    return id;
  }
  Result<LoadedTrack> load(int64_t id) { return load_track(lib_.db(), decks_, loaded_, 0, id); }
  test::ScratchDir music_;
  testing::TempLibrary lib_;
  Decks decks_{std::make_shared<Deck>(), std::make_shared<Deck>()};
  LoadedIds loaded_;
};

// Rewrites the length a file's header claims, leaving its audio as it is.
void claim_frames(const fs::path& path, uint64_t frames) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string head(4096, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  f.clear();
  if (head.rfind("fLaC", 0) == 0) {
    // STREAMINFO: the total sample count is the low 36 bits of the 8 bytes at 18.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(head[18 + i]);
    v = (v & ~((uint64_t{1} << 36) - 1)) | frames;
    for (int i = 7; i >= 0; --i, v >>= 8) head[18 + i] = static_cast<char>(v & 0xff);
  } else {
    // The LAME/Xing tag's frame count, right after its flags.
    size_t at = head.find("Info");
    if (at == std::string::npos) at = head.find("Xing");
    ASSERT_NE(at, std::string::npos);
    const uint64_t packets = frames / 576;  // MPEG-2.5 layer III: 576 frames a packet
    for (int i = 0; i < 4; ++i) head[at + 8 + i] = static_cast<char>(packets >> (24 - 8 * i));
  }
  f.seekp(0);
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
}

// A header that claims 10 minutes of a file holding 2 hours: every part of a
// split decode stops at its share of the hour, the file is then decoded in one
// piece, which stops at the hour, and the workers' answers never held more
// than that at once. The deck gets what decoding in the program gives.
TEST_F(DeckLoads, HeaderThatUnderReportsTheLengthNeverPassesTheHour) {
  constexpr uint32_t rate = 8000;
  struct Case {
    std::string file;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases = {
      {"mix.flac", {"-c:a", "flac"}},
      {"mix.mp3", {"-c:a", "libmp3lame", "-b:a", "8k"}},
  };
  WorkerSettings workers(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = music_ / c.file;
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=7200", "-ac", "1"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(path.string());
    ASSERT_TRUE(test::run_ffmpeg(args));
    claim_frames(path, 600 * rate);
    auto plan = plan_deck_decode(path);
    ASSERT_TRUE(plan.ok()) << plan.error();
    ASSERT_LT(plan->estimated_frames, 601u * rate) << "the header still tells the truth";

    const int64_t id = add(c.file);
    wire::reset_sealed_bytes_peak();
    auto loaded = load(id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const size_t peak = wire::sealed_bytes_peak();
    const uint64_t hour = kDeckDecodeSeconds * rate;
    // The hour and the packet that passes it.
    EXPECT_LE(peak, 8 * (hour + rate)) << "the workers held " << peak << " bytes";
    EXPECT_GE(loaded->duration_ms, 3'600'000.0);
    EXPECT_LT(loaded->duration_ms, 3'601'000.0);
    // What the deck holds is the program's own decoding, byte for byte.
    {
      auto view = decks_[0]->buffer.pin_or_load();
      ASSERT_TRUE(view);
      auto serial = decode_to_stereo(path);
      ASSERT_TRUE(serial.ok()) << serial.error();
      ASSERT_EQ(view->frames, serial->frames);
      EXPECT_EQ(std::memcmp(view->samples.data(), serial->samples.data(),
                            serial->samples.size() * sizeof(float)),
                0);
    }
    decks_ = Decks{std::make_shared<Deck>(), std::make_shared<Deck>()};
    fs::remove(path);
  }
}

// A worker's answer that cannot be copied into the program for want of memory
// fails the load with the decoders' own text, split or not, and the library
// lock is free for the next command.
TEST_F(DeckLoads, AnswerThatCannotBeCopiedIsNotEnoughMemory) {
  const auto chord = test::to_stereo(test::chord_with_beat(233, true, 126, kRate, 45));
  test::write_wav_s16(music_ / "long.wav", 2, kRate, chord);
  ASSERT_TRUE(test::run_ffmpeg(
      {"-i", (music_ / "long.wav").string(), "-c:a", "flac", (music_ / "long.flac").string()}));
  write_chord(music_ / "short.wav", 220, 120, 4);
  WorkerSettings workers(2);
  struct Case {
    std::string file;
    bool split;
  };
  for (const Case& c : {Case{"long.flac", true}, Case{"short.wav", false}}) {
    SCOPED_TRACE(c.file);
    const fs::path path = music_ / c.file;
    auto serial = decode_to_stereo(path);
    ASSERT_TRUE(serial.ok()) << serial.error();
    const std::string text = decode_out_of_memory_text(serial->frames);
    const int64_t id = add(c.file);
    set_answer_copies_fail(true);
    if (c.split) {
      auto parts = decode_deck_buffer_in_parts(path);
      ASSERT_TRUE(parts.has_value()) << "not decoded in parts";
      ASSERT_FALSE(parts->ok());
      EXPECT_EQ(parts->error(), text);
    }
    auto refused = load(id);
    set_answer_copies_fail(false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), text);
    auto again = load(id);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->duration_ms, static_cast<double>(serial->frames) * 1000.0 / kRate);
  }
}

// With no worker to be had, a scan says nothing of the audio: the track stays
// pending, counted as failed, and the next scan with workers hashes it.
TEST_F(DeckLoads, WorkerThatCannotStartLeavesTheTrackPending) {
  write_chord(music_ / "a.wav", 220, 120, 4);
  const int64_t id = add("a.wav");
  lib_.exec("INSERT INTO analysis(track_id, analyzer_ver, analyzed_at) VALUES (" +
            std::to_string(id) + ", 'x', 0)");
  WorkerSettings workers(1);
  enable_decode_workers((music_ / "no-such-program").string());
  auto first = scan_library(lib_.db());
  enable_decode_workers("/proc/self/exe");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->hashed, 0);
  EXPECT_EQ(first->hash_failed, 1);
  EXPECT_EQ(lib_.scalar("SELECT hash_state='pending' FROM track"), 1);
  auto second = scan_library(lib_.db());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->hashed, 1);
  EXPECT_EQ(second->hash_failed, 0);
  EXPECT_EQ(lib_.scalar("SELECT hash_state='done' FROM track"), 1);
}

TEST(DecodeWorkerFailures, OnlyTheWorkersOwnFailuresAreWorthAnotherTry) {
  EXPECT_TRUE(decode_worker_unavailable(kDecoderHungText));
  EXPECT_TRUE(decode_worker_unavailable(std::string(kDecoderNotStartedText) +
                                        ": No such file or directory"));
  for (const std::string& verdict :
       {std::string("decode: the decoder crashed (signal 11)"), std::string("no audio decoded"),
        decode_out_of_memory_text(10), std::string("open: No such file or directory")}) {
    EXPECT_FALSE(decode_worker_unavailable(verdict)) << verdict;
  }
}

// Only what the audio itself answers is remembered against an unchanged file.
TEST(DecodeWorkerFailures, OnlyVerdictsOnTheAudioLast) {
  const struct {
    std::string error;
    bool lasting;
  } cases[] = {
      {"probe: Invalid data found when processing input", true},
      {"codec: Decoder not found", true},
      {"no audio track", true},
      {"unknown sample rate", true},
      {"decode: Invalid data found when processing input", true},
      {"only 100 frames decoded (need >= 44100)", true},
      {"decode: the decoder crashed (signal 11)", true},
      {"decode: the decoder crashed (signal 6)", true},
      {"decode: the decoder crashed (signal 9)", false},  // killed from outside
      {"decode: the decoder crashed (signal 15)", false},
      {kDecoderHungText, false},
      {std::string(kDecoderNotStartedText) + ": No such file or directory", false},
      {"decode: the decoder gave an unreadable answer", false},
      {"decode: the decoder ended (status 2)", false},
      {decode_out_of_memory_text(10), false},
      {"decode: not enough memory for the decoded audio", false},
      {"probe: Cannot allocate memory", false},
      {"read: Input/output error", false},
      {"open: Permission denied", false},
      {"open: No such file or directory", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure_is_lasting(c.error), c.lasting) << c.error;
}

TEST(DecodeWorkerFailures, AnswerLimitGrowsWithTheFile) {
  DecodeWorkerSettings s;
  s.answer_limit = std::chrono::milliseconds(120'000);
  s.answer_limit_per_mib = std::chrono::milliseconds(1'000);
  const struct {
    uint64_t bytes;
    int64_t ms;
  } cases[] = {
      {0, 120'000},
      {(uint64_t{1} << 20) - 1, 120'000},
      {uint64_t{30} << 20, 150'000},             // a few minutes of MP3
      {uint64_t{2} << 30, 120'000 + 2'048'000},  // hours of WAV
  };
  for (const auto& c : cases) EXPECT_EQ(decode_answer_limit(s, c.bytes).count(), c.ms) << c.bytes;
  EXPECT_GT(decode_answer_limit(s, ~uint64_t{0}), s.answer_limit);
}

// ---------------------------------------------------------------------------

// Gone: reaped, or a zombie waiting for its new parent.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The workers are running before the first decode, and they end with the
// program: even one stuck in its decoder, which no closed socket would reach.
class WorkerLife : public HostileFile {};

TEST_F(WorkerLife, WorkersStartAheadAndEndWithTheProgram) {
  write_chord(root() / "hang-here.wav", 196, 100, 4);
  const int64_t stuck = add("stuck", "hang-here.wav");
  HarnessSession h(lib_.dir(),
                   {"--volumes", (lib_.dir() / "volumes.json").string(), "--decode-workers", "2",
                    "--decoder-hang-on", "hang-here", "--decoder-timeout-ms", "3600000"},
                   lib_.dir() / "harness-err.txt");
  ASSERT_TRUE(h.call("deck_status", R"({"deck":0})").ok);
  const pid_t program = h.pid();
  wait_until([&] { return worker_children(program).size() == 2; });

  h.send(R"({"id":99,"cmd":"load_track","args":{"deck":0,"trackId":)" + std::to_string(stuck) +
         "}}\n");
  test::wait_for_a_hung_worker(program);
  const std::vector<pid_t> workers = worker_children(program);
  ASSERT_FALSE(workers.empty());
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  h.finish();
  for (pid_t w : workers) {
    SCOPED_TRACE(w);
    wait_until([&] { return process_gone(w); });
  }
}

// A worker whose program ended before it could ask for the parent-death
// signal serves no one: it leaves at once instead of waiting on its socket.
TEST(DecodeWorkerStart, WorkerOfAProgramAlreadyGoneLeavesAtOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  // Its parent is this test, not process 1: as if the program had ended and
  // the worker had been left to another.
  std::vector<std::string> args = {"/proc/self/exe", kDecodeWorkerFlag, "--parent", "1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  ASSERT_TRUE(wire::send_message(sv[0], encode_plan_request("/nonexistent.wav")));
  std::string reply;
  int fd = -1;
  EXPECT_EQ(wire::receive_message(sv[0], reply, fd), wire::Received::Closed);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(sv[0]);
}

}  // namespace
}  // namespace vesko
