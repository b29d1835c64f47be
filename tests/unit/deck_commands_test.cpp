// The deck commands end to end through vesko-harness (the command protocol, the
// drive table and, with --null-audio, a running output stream), and in-process
// where the values are not visible to the page: mixer gains, deck levels, a
// poisoned database lock.

#include "playback/deck_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/library_scan.hpp"
#include "decode/decode.hpp"
#include "engine/deck.hpp"
#include "lib/setup.hpp"
#include "linux/drives.hpp"
#include "midi/controller.hpp"
#include "playback/deck_actions.hpp"
#include "support/audio_fixtures.hpp"
#include "support/deck_buffers.hpp"
#include "support/harness_session.hpp"
#include "support/library_fixture.hpp"
#include "waveform/waveform.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::HarnessSession;

// Status replies are compared as whole text, so key order and number format count too: zero must
// print as 0.0 and the start rate as 1.0. A deck whose rate was changed no longer matches this
// string, even when it is empty.
const std::string kEmptyStatus =
    R"({"loaded":false,"playing":false,"positionMs":0.0,"durationMs":0.0,"rate":1.0})";
const std::string kInvalidDeck2 = "invalid deck 2: only 0 (A) and 1 (B) exist";

// A library whose drive E is a folder of generated audio files.
class DeckLibrary : public ::testing::Test {
 protected:
  // The three volume rows cover the ways a stored volume can meet the drive table. Row 1 matches
  // drive E by its letter and row 3 by its label MUSIC, so both lead to the same folder; row 2
  // names a label that is not in the table. The root path goes into the JSON unescaped, so it must
  // hold no quote or backslash.
  DeckLibrary() {
    fs::create_directories(volume_root());
    std::ofstream(volumes_file()) << R"([{"letter":"E","label":"MUSIC","root":")" +
                                         volume_root().string() + R"("}])";
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (2, 'name:NOWHERE', 0)");
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (3, 'name:MUSIC', 0)");
  }
  fs::path volume_root() const { return lib_.dir() / "vol"; }
  fs::path volumes_file() const { return lib_.dir() / "volumes.json"; }

  // A stereo 440 Hz WAV of `frames` frames at `rate` under the volume root.
  void write_tone(const std::string& rel, size_t frames, uint32_t rate = 44100) {
    fs::create_directories((volume_root() / rel).parent_path());
    test::write_wav_s16(volume_root() / rel, 2, rate,
                        test::sine_s16(frames, rate, 440, {0.5, 0.5}));
  }
  int64_t add_track(const std::string& title) { return lib_.add_track(title); }
  // Inserts the row without looking at the disk, so a test can link a track to a file that does
  // not exist. The order of calls matters to tests with several rows for one track. Strings are
  // pasted into the SQL as they are, so they must not contain a single quote.
  void add_file(int64_t track, const std::string& rel, const std::string& state = "present",
                int volume = 1) {
    lib_.exec(
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
        "first_seen, last_seen) VALUES (" +
        std::to_string(volume) + ", '" + rel + "', 0, 0, " + std::to_string(track) + ", '" + state +
        "', 0, 0)");
  }
  // Both arguments are SQL fragments that start with a comma and must list columns and values in
  // the same order, for example ", bpm" with ", 128.0". With the defaults the row exists but has
  // no waveforms, which is what makes a load compute them.
  void add_analysis(int64_t track, const std::string& columns = "",
                    const std::string& values = "") {
    lib_.exec("INSERT INTO analysis(track_id, analyzer_ver, analyzed_at" + columns + ") VALUES (" +
              std::to_string(track) + ", 'test', 0" + values + ")");
  }

  // The harness works on the same library directory as lib_, so rows and files are set up before
  // the session starts. Tests that check what it wrote call finish() first and then query through
  // lib_. Its stderr goes to a file, which stderr_text() is compared against.
  HarnessSession session(bool null_audio = true) {
    std::vector<std::string> flags = {"--volumes", volumes_file().string()};
    if (null_audio) flags.push_back("--null-audio");
    return HarnessSession(lib_.dir(), flags, lib_.dir() / "harness-err.txt");
  }

  testing::TempLibrary lib_;
};

// A missing key or a value that is not a number gives NaN, which compares false with everything,
// so both an equality check and a polling condition such as "> 5100" fail on it. Int is accepted
// besides Float because a JSON number may be written without a fraction.
double number(const JValue& obj, std::string_view key) {
  const JValue* v = obj.find(key);
  if (!v) return NAN;
  switch (v->kind) {
    case JValue::Kind::Int:
      return static_cast<double>(v->i);
    case JValue::Kind::Float:
      return v->f;
    default:
      return NAN;
  }
}
// A missing key or a value that is not a bool reads as false, the same as a stored false.
bool flag(const JValue& obj, std::string_view key) {
  const JValue* v = obj.find(key);
  return v && v->kind == JValue::Kind::Bool && v->b;
}

// Rates are set on deck 1 alone, so deck 0 can show afterwards that the rate belongs to one deck
// and that refused or harmless commands leave an empty deck's status as it was.
TEST_F(DeckLibrary, StatusAfterStartRateClampsAndEmptyDecks) {
  HarnessSession h = session();
  EXPECT_EQ(h.call("deck_status", R"({"deck":0})").text, kEmptyStatus);
  EXPECT_EQ(h.call("deck_status", R"({"deck":1})").text, kEmptyStatus);

  struct RateCase {
    std::string rate;
    std::string stored;
  };
  // The kept range is 0.5 to 2.0. 1e39 is beyond the largest 32-bit float and 1e-50 is below the
  // smallest, so these two show that neither infinity nor zero gets through the clamp. 0.95 must
  // come back with the digits that were sent; a float widened to double would print as
  // 0.949999988. The integer 2 is accepted and reads back as 2.0.
  const RateCase rates[] = {{"3", "2.0"},     {"0.1", "0.5"},   {"0.95", "0.95"}, {"1e39", "2.0"},
                            {"-1e39", "0.5"}, {"1.08", "1.08"}, {"1e-50", "0.5"}, {"2", "2.0"}};
  for (const auto& c : rates) {
    EXPECT_EQ(h.call("set_deck_rate", R"({"deck":1,"rate":)" + c.rate + "}").text, "null");
    EXPECT_EQ(h.call("deck_status", R"({"deck":1})").text,
              R"({"loaded":false,"playing":false,"positionMs":0.0,"durationMs":0.0,"rate":)" +
                  c.stored + "}")
        << c.rate;
  }
  EXPECT_EQ(h.call("deck_status", R"({"deck":0})").text, kEmptyStatus);

  // An empty deck refuses play and seek, which need a track, but accepts pause as a no-op. The
  // crossfader and gain belong to the mixer, so they succeed whether or not a track is loaded.
  const std::pair<std::string, std::string> empty_deck[] = {
      {"pause_deck", "null"},
      {"play_deck", "no track loaded on this deck"},
      {"seek_deck", "no track loaded on this deck"},
      {"set_crossfader", "null"},
      {"set_deck_gain", "null"},
  };
  for (const auto& [cmd, want] : empty_deck) {
    // One argument object serves all five commands: each finds its own keys in it, and the extra
    // ones do no harm. Position 1.5 and gain 5 are out of range and still answer null, because
    // such values are clamped and not refused.
    EXPECT_EQ(h.call(cmd, R"({"deck":0,"positionMs":5,"position":1.5,"gain":5})").text, want)
        << cmd;
  }
  EXPECT_EQ(h.call("deck_status", R"({"deck":0})").text, kEmptyStatus);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text(), "");
}

// What a page that came back after its process died reads to show the
// crossfader where the mixer holds it.
TEST_F(DeckLibrary, CrossfaderPositionAnswersWhatTheMixerHolds) {
  HarnessSession h = session();
  EXPECT_EQ(h.call("crossfader_position", "{}").text, "0.5");
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0.0"}, {"1.5", "1.0"}, {"-3", "0.0"}, {"0.25", "0.25"}, {"0.73", "0.73"}, {"1", "1.0"},
  };
  // Each value is read back after it is set, so the pairs check the 0 to 1 clamp and the number
  // text together: 1.5 reads as 1.0, -3 as 0.0, and 0.73 keeps its two digits.
  for (const auto& [set, read] : cases) {
    EXPECT_EQ(h.call("set_crossfader", R"({"position":)" + set + "}").text, "null");
    EXPECT_EQ(h.call("crossfader_position", "{}").text, read) << set;
    // Arguments are not read.
    EXPECT_EQ(h.call("crossfader_position", R"({"position":0.5})").text, read) << set;
  }
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text(), "");
}

// A bad deck index can be stopped at two places with different messages. Numbers that fit an
// unsigned byte reach the command body, which knows that only 0 and 1 exist; anything else fails
// while the arguments are being read.
TEST_F(DeckLibrary, DeckIndexIsCheckedByEveryDeckCommand) {
  HarnessSession h = session();
  // The second string holds the command's other arguments with a leading comma, so it can be
  // placed straight after the deck value. They must be valid, or the command could be refused for
  // them and the deck check would not be reached.
  const std::pair<std::string, std::string> commands[] = {
      {"load_track", R"(,"trackId":1)"},   {"play_deck", ""},   {"pause_deck", ""},
      {"seek_deck", R"(,"positionMs":0)"}, {"deck_status", ""}, {"set_deck_rate", R"(,"rate":1)"},
      {"set_deck_gain", R"(,"gain":1)"},   {"deck_track", ""},
  };
  for (const auto& [cmd, rest] : commands) {
    // 2 is the first index past the last deck and 255 the largest that fits a byte, so these are
    // the two ends of the range the body has to refuse.
    for (const char* deck : {"2", "255"}) {
      EXPECT_EQ(h.call(cmd, std::string(R"({"deck":)") + deck + rest + "}").text,
                std::string("invalid deck ") + deck + ": only 0 (A) and 1 (B) exist")
          << cmd;
    }
    // Refused by the argument reader before the body runs.
    for (const char* deck : {"256", "-1", "0.5", R"("0")", "null"}) {
      auto a = h.call(cmd, std::string(R"({"deck":)") + deck + rest + "}");
      EXPECT_FALSE(a.ok) << cmd << " " << deck;
      EXPECT_EQ(a.text.rfind("invalid args `deck` for command `" + cmd + "`: ", 0), 0u)
          << cmd << " " << deck << ": " << a.text;
    }
    // Leaves the deck key out altogether. The substr(1) drops the leading comma that would
    // otherwise make the JSON invalid: seek_deck is sent {"positionMs":0}, while play_deck, with
    // nothing else to send, gets {}.
    EXPECT_EQ(h.call(cmd, "{" + (rest.empty() ? "" : rest.substr(1)) + "}").text,
              "invalid args `deck` for command `" + cmd + "`: command " + cmd +
                  " missing required key deck");
  }
  // The value arguments are read before the deck is checked.
  auto rate = h.call("set_deck_rate", R"({"deck":2,"rate":"fast"})");
  EXPECT_EQ(rate.text.rfind("invalid args `rate` for command `set_deck_rate`: ", 0), 0u)
      << rate.text;
  // Deck 7 is invalid as well, yet the missing gain is what gets reported.
  auto gain = h.call("set_deck_gain", R"({"deck":7})");
  EXPECT_EQ(gain.text,
            "invalid args `gain` for command `set_deck_gain`: command set_deck_gain missing "
            "required key gain");
  EXPECT_EQ(h.call("deck_status", R"({"deck":1})").text, kEmptyStatus);
  EXPECT_EQ(h.finish(), 0);
}

// A load goes through a track's file rows until one leads to a file on disk. The tracks below each
// stop that search at a different point, which is why the two refusal texts differ: one means
// there was no row to try, the other that none of the rows tried led to a file.
TEST_F(DeckLibrary, LoadTrackTriesFileRowsInOrder) {
  write_tone("present.wav", 132300);  // 3 s at 44.1 kHz
  write_tone("other.wav", 44100);
  std::ofstream(volume_root() / "garbage.wav") << "this is not audio at all";

  // The file itself exists, so the refusal can come only from the row's state: a dead row counts
  // as no link at all.
  const int64_t dead_only = add_track("Dead");
  add_file(dead_only, "present.wav", "dead");
  const int64_t no_rows = add_track("Nothing");
  // Both rows are usable but fail in different ways. The first finds its volume and no file there;
  // the second names a file that does exist on drive E, but through volume 2, which no drive
  // matches.
  const int64_t unfound = add_track("Gone");
  add_file(unfound, "absent.wav");
  add_file(unfound, "present.wav", "present", 2);  // a label no drive carries
  // The first row leads nowhere, so the load must go on to the second. That one is marked missing
  // and is still tried, which means the state records what was last seen and does not rule the
  // file out the way dead does.
  const int64_t second_row = add_track("Second");
  add_file(second_row, "absent-too.wav", "present");
  add_file(second_row, "present.wav", "missing", 3);  // found through the label
  add_analysis(second_row, ", bpm, musical_key", ", 128.0, 'Am'");
  const int64_t undecodable = add_track("Noise");
  add_file(undecodable, "garbage.wav");
  const int64_t deleted = lib_.add_track(std::nullopt, "Someone", ", deleted_at", ", 5");
  add_file(deleted, "other.wav");

  HarnessSession h = session();
  auto load = [&](int deck, int64_t id) {
    return h.call("load_track", R"({"deck":)" + std::to_string(deck) + R"(,"trackId":)" +
                                    std::to_string(id) + "}");
  };
  const std::string not_linked = "no file is linked to this track — import or scan first";
  const std::string not_found = "track's file could not be found on disk — try Scan library first";
  EXPECT_EQ(load(0, dead_only).text, not_linked);
  EXPECT_EQ(load(0, no_rows).text, not_linked);
  // No track has this id. The load gives the same answer as for a track without rows, so the two
  // cases cannot be told apart from the text.
  EXPECT_EQ(load(0, 424242).text, not_linked);
  EXPECT_EQ(load(0, unfound).text, not_found);
  EXPECT_EQ(h.call("deck_status", R"({"deck":0})").text, kEmptyStatus);
  // What a page that lost its loads' answers reads back: nothing yet.
  const auto held = [&](int deck) {
    return h.call("deck_track", R"({"deck":)" + std::to_string(deck) + "}").text;
  };
  EXPECT_EQ(held(0), "null");

  // The duration comes from the decoded audio: 132,300 frames / 44,100 x 1000 = 3000.0 ms. A
  // missing artist is sent as null and not left out.
  EXPECT_EQ(load(0, second_row).text,
            R"({"trackId":)" + std::to_string(second_row) +
                R"(,"title":"Second","artist":null,"durationMs":3000.0,"bpm":128.0,"key":"Am"})");
  EXPECT_EQ(h.call("deck_status", R"({"deck":0})").text,
            R"({"loaded":true,"playing":false,"positionMs":0.0,"durationMs":3000.0,"rate":1.0})");

  // A failed decode keeps the deck's track.
  auto bad = load(0, undecodable);
  EXPECT_FALSE(bad.ok);
  // The file was found this time, so the refusal comes from the decoder and carries its "probe: "
  // prefix. Only the prefix is compared, because the rest is the decoder's own wording.
  EXPECT_EQ(bad.text.rfind("probe: ", 0), 0u) << bad.text;
  EXPECT_EQ(h.call("deck_status", R"({"deck":0})").text,
            R"({"loaded":true,"playing":false,"positionMs":0.0,"durationMs":3000.0,"rate":1.0})");
  // The deck still holds the last load that succeeded, answered as that load was.
  const std::string second_answer =
      R"({"trackId":)" + std::to_string(second_row) +
      R"(,"title":"Second","artist":null,"durationMs":3000.0,"bpm":128.0,"key":"Am"})";
  EXPECT_EQ(held(0), second_answer);
  EXPECT_EQ(held(1), "null");

  // A deleted track loads like any other; no analysis row gives null bpm and key.
  const std::string deleted_answer =
      R"({"trackId":)" + std::to_string(deleted) +
      R"(,"title":null,"artist":"Someone","durationMs":1000.0,"bpm":null,"key":null})";
  EXPECT_EQ(load(1, deleted).text, deleted_answer);
  // Each deck keeps its own answer: loading deck 1 must not change what deck 0 reports.
  EXPECT_EQ(held(1), deleted_answer);
  EXPECT_EQ(held(0), second_answer);
  EXPECT_EQ(load(5, second_row).text, "invalid deck 5: only 0 (A) and 1 (B) exist");
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text(), "");
}

// The deck is never started, so the playhead moves by seeking alone and every position can be
// compared exactly, even though an output stream is running.
TEST_F(DeckLibrary, SeekArithmeticOnA44kFile) {
  write_tone("long.wav", 4000000);  // 90.7 s
  const int64_t id = add_track("Long");
  add_file(id, "long.wav");
  // Stored waveforms, so the load doesn't compute them.
  add_analysis(id, ", waveform_lo, waveform_hi", ", X'01', X'01'");

  HarnessSession h = session();
  ASSERT_TRUE(h.call("load_track", R"({"deck":1,"trackId":)" + std::to_string(id) + "}").ok);
  struct SeekCase {
    std::string ms;
    double want_ms;  // positionMs right after: the frame / 44100 x 1000
  };
  // Milliseconds become a whole frame number, which is cut down and not rounded, and held between
  // 0 and the track's 4,000,000 frames. Thus 0.01 ms is 0.441 frames and gives frame 0, and -500
  // also gives 0. 1e300 fits no integer type, so it has to be limited before it is converted.
  const SeekCase cases[] = {
      {"-500", 0.0},
      {"1e12", 4000000 / 44100.0 * 1000},
      {"1e300", 4000000 / 44100.0 * 1000},
      {"1000.5", 44122 / 44100.0 * 1000},  // 44,122.05 frames, truncated
      {"90000", 90000.0},                  // 3,969,000 frames
      {"0.01", 0.0},
      {"0.0227", 1 / 44100.0 * 1000},  // 1.001 frames
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.call("seek_deck", R"({"deck":1,"positionMs":)" + c.ms + "}").text, "null");
    auto st = h.call("deck_status", R"({"deck":1})");
    ASSERT_TRUE(st.ok) << st.text;
    // Exact equality of doubles works because want_ms is built in the order noted above, frame /
    // 44100 and then x 1000. Another order of the same arithmetic could differ in the last bit.
    EXPECT_EQ(number(st.value, "positionMs"), c.want_ms) << c.ms;
    EXPECT_FALSE(flag(st.value, "playing"));
  }
  EXPECT_EQ(h.call("deck_status", R"({"deck":0})").text, kEmptyStatus);
  EXPECT_EQ(h.finish(), 0);
}

// The four tracks stand for the states an analysis row can be in: present without waveforms,
// complete, with one of the two, and absent. All are loaded on one deck in turn, and the database
// is read after the harness has ended.
TEST_F(DeckLibrary, WaveformsAreStoredOnTheFirstLoad) {
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) write_tone(name, 88200);  // 2 s
  const int64_t fresh = add_track("Fresh");
  add_file(fresh, "a.wav");
  add_analysis(fresh);
  const int64_t stored = add_track("Stored");
  add_file(stored, "b.wav");
  add_analysis(stored, ", waveform_lo, waveform_hi", ", X'01AABBCC', X'01DDEEFF'");
  // One stored waveform is not enough. The lengths below show that both are computed again and
  // that the four bytes given here are replaced.
  const int64_t half = add_track("Half");
  add_file(half, "c.wav");
  add_analysis(half, ", waveform_lo", ", X'01AABBCC'");
  const int64_t bare = add_track("Bare");  // no analysis row
  add_file(bare, "d.wav");

  HarnessSession h = session();
  for (int64_t id : {fresh, stored, half, bare}) {
    ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(id) + "}").ok);
  }
  EXPECT_EQ(h.finish(), 0);

  auto lengths = [&](int64_t id) {
    return std::to_string(lib_.scalar("SELECT length(waveform_lo) FROM analysis WHERE track_id=" +
                                      std::to_string(id))) +
           "/" +
           std::to_string(lib_.scalar("SELECT length(waveform_hi) FROM analysis WHERE track_id=" +
                                      std::to_string(id)));
  };
  // 88,200 frames make 86 analysis frames of 1024 for the overview; the detail
  // has 40 points a second.
  const std::string computed = std::to_string(1 + 3 * 86) + "/" + std::to_string(1 + 3 * 80);
  // A blob is one leading byte and then three bytes for each point. The overview has 88,200 / 1024
  // = 86 whole frames, so 1 + 3 x 86 = 259 bytes; the detail has 2 s x 40 = 80 points, so 1 + 3 x
  // 80 = 241.
  EXPECT_EQ(lengths(fresh), computed);
  EXPECT_EQ(lengths(half), computed);
  // Four bytes each, as inserted: a row that has both waveforms is left alone, although these are
  // far too short for a 2 s track. The load does not check stored blobs against the audio.
  EXPECT_EQ(lengths(stored), "4/4");
  EXPECT_EQ(lib_.scalar("SELECT hex(waveform_hi) = '01DDEEFF' FROM analysis WHERE track_id=" +
                        std::to_string(stored)),
            1);
  // Reads the first byte of the blob as a character code, which must be 1.
  EXPECT_EQ(lib_.scalar("SELECT unicode(substr(waveform_lo, 1, 1)) FROM analysis WHERE "
                        "track_id=" +
                        std::to_string(fresh)),
            1);
  // A load fills in an existing analysis row but does not create one, so for this track nothing is
  // kept.
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM analysis WHERE track_id=" + std::to_string(bare)), 0);
}

// The waveforms a load stores, and the scan's analysis and fingerprints, are
// the file's own at its own rate, byte for byte, while the output runs at
// 48 kHz and the other deck plays a track of another rate through the
// conversion.
TEST_F(DeckLibrary, StoredWaveformsAndAnalysisAreTheFilesOwnWhateverTheOutputsRate) {
  // 60 s of audio, so that deck 1 can go on playing through the three loads and, on most machines,
  // the scan.
  write_tone("playing.wav", 44100 * 60);
  const int64_t playing = add_track("Playing");
  add_file(playing, "playing.wav");
  add_analysis(playing, ", waveform_lo, waveform_hi", ", X'01', X'01'");
  struct Rated {
    std::string file;
    uint32_t rate;
    int64_t id = 0;
  };
  std::vector<Rated> files = {{"cd.wav", 44100}, {"hires.wav", 96000}, {"dat.wav", 48000}};
  for (Rated& f : files) {
    // 2.5 s of a tone with some noise on it, so every band has something.
    std::vector<int16_t> samples = test::sine_s16(f.rate * 5 / 2, f.rate, 3000, {0.3, 0.2});
    // A small generator with a fixed seed, so the noise is the same in every run. The
    // multiplication wraps modulo 2^32, which is defined for unsigned integers. (x >> 16) % 4001
    // lies in 0 to 4000, and taking off 2000 centres the noise on zero.
    uint32_t x = 12345;
    for (int16_t& v : samples) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<int16_t>(v + static_cast<int16_t>((x >> 16) % 4001) - 2000);
    }
    test::write_wav_s16(volume_root() / f.file, 2, f.rate, samples);
    f.id = add_track(f.file);
    add_file(f.id, f.file);
    // The row is needed although it is empty: without one the load would have nowhere to store the
    // waveforms that are compared at the end.
    add_analysis(f.id);
  }

  HarnessSession h = session(/*null_audio=*/true);
  ASSERT_TRUE(h.call("load_track", R"({"deck":1,"trackId":)" + std::to_string(playing) + "}").ok);
  ASSERT_EQ(h.call("play_deck", R"({"deck":1})").text, "null");
  for (const Rated& f : files) {
    ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(f.id) + "}").ok);
  }
  // The scan's analysis and fingerprints too, the deck still playing unless a
  // busy machine made the scan outlast its track.
  ASSERT_TRUE(h.call("scan_library").ok);
  EXPECT_EQ(h.finish(), 0);

  // The same scan with no output at all gives the same values, byte for byte.
  const std::string values =
      "SELECT t.id, t.audio_hash, t.hash_state, a.bpm, a.musical_key, a.energy_rating, a.gain_db "
      "FROM track t JOIN analysis a ON a.track_id = t.id";
  // Keeps the first scan's results in a table of the same library, so that SQL can compare them
  // with the second scan's after the originals have been cleared.
  lib_.exec("CREATE TABLE scanned_while_playing AS " + values);
  // All four tracks must have real results here. If the scan had done nothing, both sides of the
  // later comparison would hold the same NULLs and it would pass without proving anything.
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM scanned_while_playing WHERE hash_state = 'done' AND "
                        "gain_db IS NOT NULL"),
            4);
  // Puts the tracks back to pending and clears the analysis, so the second scan has to work
  // everything out again and cannot just keep the old values.
  lib_.exec("UPDATE track SET audio_hash = NULL, hash_state = 'pending'");
  lib_.exec(
      "UPDATE analysis SET bpm = NULL, musical_key = NULL, energy_rating = NULL, gain_db = NULL");
  // The harness was told its drives by a flag, but this scan runs inside the test process and
  // needs the table set here. It is cleared before the ASSERT, because a failing ASSERT leaves the
  // function and the setting would carry over into later tests.
  set_fixed_drive_table(DriveTable{{'E', "MUSIC", volume_root().string()}});
  auto again = scan_library(lib_.db());
  set_fixed_drive_table(std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  // EXCEPT keeps the rows of the second scan that have no exact match in the first, so zero means
  // that every column agrees. It treats two NULLs as equal, so a value that neither scan found,
  // such as a key, is no difference.
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM (" + values +
                        " EXCEPT SELECT * FROM scanned_while_playing)"),
            0);
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM scanned_while_playing"), 4);

  // Capital letters, because SQLite's hex() returns capitals and the two texts are compared
  // directly.
  auto hex = [](const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
      text += digits[b >> 4];
      text += digits[b & 15];
    }
    return text;
  };
  for (const Rated& f : files) {
    SCOPED_TRACE(f.file);
    auto decoded = decode_to_stereo(volume_root() / f.file);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // Guards the comparison below: the expected waveforms are worth comparing only if decoding
    // kept the file's own rate and did not convert it.
    ASSERT_EQ(decoded->sample_rate, f.rate);
    auto bands = compute_waveform(decoded->samples, decoded->sample_rate);
    ASSERT_TRUE(bands.ok()) << bands.error();
    const std::string where = " FROM analysis WHERE track_id=" + std::to_string(f.id);
    EXPECT_EQ(lib_.scalar("SELECT hex(waveform_lo) = '" +
                          hex(encode_waveform_blob(bands->overview)) + "'" + where),
              1);
    EXPECT_EQ(lib_.scalar("SELECT hex(waveform_hi) = '" + hex(encode_waveform_blob(bands->detail)) +
                          "'" + where),
              1);
    // 40 detail points a second of the file's own time.
    EXPECT_EQ(bands->detail.size(), 100u);
  }
}

// Polls the deck's status until `done` holds; false after 20 s.
template <class F>
bool poll_status(HarnessSession& h, int deck, F done, JValue* last = nullptr) {
  // 2000 tries with 10 ms between them make the 20 s, plus the time the calls take. On success,
  // last receives the very status that satisfied done, so the caller need not ask again and risk
  // seeing a later state. A refused status call counts as not done yet.
  for (int i = 0; i < 2000; ++i) {
    auto st = h.call("deck_status", R"({"deck":)" + std::to_string(deck) + "}");
    if (st.ok && done(st.value)) {
      if (last) *last = st.value;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(DeckLibrary, NullAudioPlaysLoadsOntoAPlayingDeckAndStopsAtTheEnd) {
  // Long enough to be still playing when the next load (decoded at a lower
  // priority) lands on it, however busy the machine.
  write_tone("first.wav", 441000 * 12);  // 120 s
  // 220,500 frames are 5 s, so the durationMs of 5000.0 below also shows that the new track has
  // replaced the 120 s one.
  write_tone("second.wav", 220500);
  write_tone("short.wav", 8820);  // 0.2 s
  const int64_t first = add_track("First"), second = add_track("Second"),
                short_one = add_track("Short");
  add_file(first, "first.wav");
  add_file(second, "second.wav");
  add_file(short_one, "short.wav");
  for (int64_t id : {first, second, short_one}) {
    add_analysis(id, ", waveform_lo, waveform_hi", ", X'01', X'01'");
  }

  HarnessSession h = session(/*null_audio=*/true);
  ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(first) + "}").ok);
  EXPECT_EQ(h.call("set_deck_rate", R"({"deck":0,"rate":1.25})").text, "null");
  EXPECT_EQ(h.call("seek_deck", R"({"deck":0,"positionMs":5000})").text, "null");
  // Seen at once, before any block has played from it.
  auto st = h.call("deck_status", R"({"deck":0})");
  EXPECT_EQ(number(st.value, "positionMs"), 5000.0);
  EXPECT_EQ(h.call("play_deck", R"({"deck":0})").text, "null");
  // Past 5100 means that the playhead has really moved on from the seek to 5000, so the next load
  // lands on a deck that is being played.
  ASSERT_TRUE(poll_status(h, 0, [](const JValue& s) { return number(s, "positionMs") > 5100; }));

  // A load onto the playing deck goes on playing, from the new track's start,
  // at the old rate.
  ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(second) + "}").ok);
  st = h.call("deck_status", R"({"deck":0})");
  EXPECT_TRUE(flag(st.value, "playing"));
  // Playback had passed 5100 ms in the old track, so a position below 1000 shows that the load
  // moved the playhead to the start. The exact value cannot be known, because the deck keeps
  // running between the two calls.
  EXPECT_LT(number(st.value, "positionMs"), 1000.0);
  EXPECT_EQ(number(st.value, "durationMs"), 5000.0);
  EXPECT_EQ(number(st.value, "rate"), 1.25);
  ASSERT_TRUE(poll_status(h, 0, [](const JValue& s) { return number(s, "positionMs") > 100; }));

  EXPECT_EQ(h.call("pause_deck", R"({"deck":0})").text, "null");
  ASSERT_TRUE(poll_status(h, 0, [](const JValue& s) { return !flag(s, "playing"); }));

  // A short track runs out and stops the deck at its last frame.
  ASSERT_TRUE(h.call("load_track", R"({"deck":1,"trackId":)" + std::to_string(short_one) + "}").ok);
  EXPECT_EQ(h.call("play_deck", R"({"deck":1})").text, "null");
  JValue done;
  ASSERT_TRUE(poll_status(
      h, 1, [](const JValue& s) { return !flag(s, "playing"); }, &done));
  // 8,820 / 44,100 x 1000 = 200.0. The playhead rests at the track's full length, neither beyond
  // it nor back at zero.
  EXPECT_EQ(number(done, "positionMs"), 200.0);
  EXPECT_EQ(number(done, "durationMs"), 200.0);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text(), "");
}

// Of the four play calls, two must be logged. The first is refused for want of a track and the
// last comes after the set was closed; the two in between each write a row, although the second
// finds the deck already playing.
TEST_F(DeckLibrary, PlayDeckLogsIntoTheOpenRecordedSet) {
  write_tone("a.wav", 44100);
  const int64_t id = add_track("Logged");
  add_file(id, "a.wav");
  add_analysis(id, ", waveform_lo, waveform_hi", ", X'01', X'01'");

  HarnessSession h = session();
  auto set = h.call("start_recording", R"({"name":"Friday"})");
  ASSERT_TRUE(set.ok) << set.text;
  // The reply is the bare id, so its text can go unchanged into the JSON of stop_recording and
  // into the SQL below.
  const std::string set_id = set.text;
  EXPECT_EQ(h.call("play_deck", R"({"deck":1})").text, "no track loaded on this deck");
  ASSERT_TRUE(h.call("load_track", R"({"deck":1,"trackId":)" + std::to_string(id) + "}").ok);
  EXPECT_EQ(h.call("play_deck", R"({"deck":1})").text, "null");
  EXPECT_EQ(h.call("play_deck", R"({"deck":1})").text, "null");  // already playing: logged again
  // Loading, pausing and seeking log nothing.
  EXPECT_EQ(h.call("pause_deck", R"({"deck":1})").text, "null");
  EXPECT_EQ(h.call("seek_deck", R"({"deck":1,"positionMs":10})").text, "null");
  EXPECT_EQ(h.call("stop_recording", R"({"setId":)" + set_id + "}").text, "null");
  EXPECT_EQ(h.call("play_deck", R"({"deck":1})").text, "null");  // no set open
  auto st = h.call("deck_status", R"({"deck":1})");
  EXPECT_TRUE(flag(st.value, "playing"));
  EXPECT_EQ(h.finish(), 0);

  // The two counts work together: there are two rows in all, and two rows match every expected
  // column, so there can be no stray row with other values.
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play"), 2);
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play WHERE deck=1 AND track_id=" +
                        std::to_string(id) +
                        " AND manual=0 AND updated_by='live' AND recorded_set_id=" + set_id),
            2);
}

// In-process: the same command table, with the states at hand.
class DeckCalls : public ::testing::Test {
 protected:
  // Builds by hand the states the commands work on, so tests can read and set them directly. The
  // play log shares the database with the commands, so poisoning it reaches both. states_.audio is
  // not set here, and play_deck still works then; the test about the missing output stream fills
  // it in.
  DeckCalls() {
    fs::create_directories(root());
    set_fixed_drive_table(DriveTable{{'E', std::nullopt, root().string()}});
    states_.db = lib_.shared_db();
    auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
    states_.decks = std::make_shared<Decks>(Decks{a, b});
    states_.mixer = std::make_shared<Mixer>();
    states_.loaded_ids = std::make_shared<LoadedIds>();
    states_.status = std::make_shared<MidiStatus>();
    states_.play_log = std::make_shared<PlayLog>(states_.db);
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  }
  // The fixed drive table outlives the fixture, so it has to be reset or the next test would look
  // for its files in this one's folder.
  ~DeckCalls() override { set_fixed_drive_table(std::nullopt); }
  fs::path root() const { return lib_.dir() / "vol"; }

  // Runs the command in the test's own thread, without a harness process. The lookup result is
  // dereferenced unchecked, so cmd must be a name in the command table, and args must be valid
  // JSON.
  Reply call(std::string_view cmd, std::string_view args) {
    auto parsed = parse_json(args);
    EXPECT_TRUE(parsed.ok()) << args;
    return run_command(*command_table().find(cmd), states_, &parsed.value());
  }
  // A 1 s track with the given analysis values (no row when `analysis` is empty).
  int64_t track_with(const std::string& analysis_columns, const std::string& analysis_values,
                     bool analysis = true) {
    const int64_t id = lib_.add_track("T");
    const std::string rel = "t" + std::to_string(id) + ".wav";
    test::write_wav_s16(root() / rel, 2, 44100, test::sine_s16(44100, 44100, 440, {0.5, 0.5}));
    lib_.exec(
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
        "first_seen, last_seen) VALUES (1, '" +
        rel + "', 0, 0, " + std::to_string(id) + ", 'present', 0, 0)");
    if (analysis) {
      lib_.exec(
          "INSERT INTO analysis(track_id, analyzer_ver, analyzed_at, waveform_lo, "
          "waveform_hi" +
          analysis_columns + ") VALUES (" + std::to_string(id) + ", 't', 0, X'01', X'01'" +
          analysis_values + ")");
    }
    return id;
  }
  Deck& deck(int i) { return *(*states_.decks)[i]; }

  testing::TempLibrary lib_;
  // Declared after lib_ and therefore destroyed before it, so the play log and the database handle
  // held here are let go while the library still exists.
  AppStates states_;
};

TEST_F(DeckCalls, MixerAndRateValuesAreClamped) {
  // Each case starts from the start values and reads all four afterwards.
  const std::vector<std::tuple<std::string, std::string, float, float, float, float>> cases = {
      {"set_crossfader", R"({"position":1.5})", 1, 1, 1.0f, 1},
      {"set_crossfader", R"({"position":-3})", 1, 1, 0.0f, 1},
      {"set_crossfader", R"({"position":0.25})", 1, 1, 0.25f, 1},
      {"set_crossfader", R"({"position":1e39})", 1, 1, 1.0f, 1},
      {"set_deck_gain", R"({"deck":1,"gain":5})", 1, 2.0f, 0.5f, 1},
      {"set_deck_gain", R"({"deck":0,"gain":-1})", 0.0f, 1, 0.5f, 1},
      {"set_deck_gain", R"({"deck":0,"gain":0.7})", 0.7f, 1, 0.5f, 1},
      {"set_deck_gain", R"({"deck":2,"gain":0.7})", 1, 1, 0.5f, 1},
      {"set_deck_rate", R"({"deck":0,"rate":3})", 1, 1, 0.5f, 2.0f},
      {"set_deck_rate", R"({"deck":0,"rate":0.1})", 1, 1, 0.5f, 0.5f},
      {"set_deck_rate", R"({"deck":0,"rate":-1e39})", 1, 1, 0.5f, 0.5f},
  };
  for (const auto& [cmd, args, a, b, fader, rate] : cases) {
    states_.mixer->gain_a.store(1.0f);
    states_.mixer->gain_b.store(1.0f);
    states_.mixer->crossfader.store(0.5f);
    deck(0).rate.store(1.0f);
    // The reply is not checked, because one of the cases is refused; what counts here is the four
    // stored values.
    call(cmd, args);
    EXPECT_EQ(states_.mixer->gain_a.load(), a) << cmd << args;
    EXPECT_EQ(states_.mixer->gain_b.load(), b) << cmd << args;
    EXPECT_EQ(states_.mixer->crossfader.load(), fader) << cmd << args;
    EXPECT_EQ(deck(0).rate.load(), rate) << cmd << args;
  }
}

TEST_F(DeckCalls, StoredGainSetsTheLevel) {
  struct GainCase {
    std::string name;
    bool analysis;
    std::string gain;  // SQL value
    float level;
  };
  // The level is 10^(dB / 20), held between 0.05 and 20. -6 dB gives 0.5011872; +30 dB would give
  // 31.6 and is cut to 20; -40 dB would give 0.01 and is raised to 0.05. Without a stored gain the
  // level is 1.
  const GainCase cases[] = {
      {"MinusSixDb", true, "-6.0", 0.5011872f},
      {"ZeroDb", true, "0.0", 1.0f},
      {"PlusThirtyDbClamped", true, "30.0", 20.0f},
      {"MinusFortyDbClamped", true, "-40.0", 0.05f},
      {"NullGain", true, "NULL", 1.0f},
      {"NoAnalysisRow", false, "", 1.0f},
  };
  for (const auto& c : cases) {
    const int64_t id =
        track_with(c.analysis ? ", gain_db" : "", c.analysis ? ", " + c.gain : "", c.analysis);
    // A value that no case expects, so a load that left the level alone would be noticed, above
    // all where 1.0 is wanted.
    deck(1).level.store(0.3f);
    Reply r = call("load_track", R"({"deck":1,"trackId":)" + std::to_string(id) + "}");
    ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
    EXPECT_EQ(deck(1).level.load(), c.level) << c.name;
    EXPECT_EQ(states_.loaded_ids->at(1).load(), id);
  }
  // Gains this large overflow the power to infinity or shrink it to zero, and the limits must
  // still hold.
  EXPECT_EQ(level_for_gain_db(1e300), 20.0f);
  EXPECT_EQ(level_for_gain_db(-1e300), 0.05f);
}

TEST_F(DeckCalls, FailedLoadKeepsTrackLevelAndLoadedId) {
  const int64_t good = track_with(", gain_db", ", -6.0");
  ASSERT_TRUE(call("load_track", R"({"deck":0,"trackId":)" + std::to_string(good) + "}").ok);
  // Gives the deck a state that a load changes: playing, and at frame 1000. Only if the failed
  // load gives up before it touches the deck can all four values below survive.
  deck(0).playing.store(true);
  set_playhead(deck(0), 1000);
  const int64_t bad = track_with("", "");
  fs::resize_file(root() / ("t" + std::to_string(bad) + ".wav"), 10);  // a header cut short
  Reply r = call("load_track", R"({"deck":0,"trackId":)" + std::to_string(bad) + "}");
  EXPECT_FALSE(r.ok);
  // The second track has no stored gain and would have set the level to 1.0, so the -6 dB value
  // shows that the level was not taken from it.
  EXPECT_EQ(deck(0).level.load(), 0.5011872f);
  EXPECT_EQ(states_.loaded_ids->at(0).load(), good);
  EXPECT_TRUE(deck(0).playing.load());
  EXPECT_EQ(deck(0).position.load(), 1000u);
}

// Crafted headers that claim a huge rate and length: the load answers (with
// what the file holds) and never faults, so the library stays usable.
TEST_F(DeckCalls, HeadersThatClaimTooMuchLeaveTheLibraryWorking) {
  struct Case {
    std::string name;
    bool rf64;
    uint32_t rate;
    uint64_t claimed_bytes;
  };
  const Case cases[] = {
      {"rf64 at 2^31-1 Hz claiming 10^12 bytes", true, 2147483647u, 1'000'000'000'000ull},
      {"768 kHz claiming 4 GiB", false, 768000u, 0xFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This first writes a proper WAV, which the crafted one then replaces under the same name.
    // There is no analysis row, so the load has no stored waveforms to fall back on.
    const int64_t id = track_with("", "", false);
    test::write_lying_wav(root() / ("t" + std::to_string(id) + ".wav"), c.rf64, c.rate,
                          c.claimed_bytes, 100'000);
    Reply load = call("load_track", R"({"deck":1,"trackId":)" + std::to_string(id) + "}");
    // Looks at the start of the text and nothing more. Whether the load succeeds or is refused is
    // left open; it must not end as an internal error, since the checks after it need a database
    // lock that still works.
    EXPECT_EQ(load.text.rfind("internal error", 0), std::string::npos) << load.text;
    EXPECT_FALSE(states_.db->poisoned());
    Reply stats = call("library_stats", "{}");
    EXPECT_TRUE(stats.ok) << stats.text;
    EXPECT_TRUE(call("deck_status", R"({"deck":1})").ok);
  }
}

TEST_F(DeckCalls, PoisonedLockSkipsThePlayLogAndFailsLoads) {
  const int64_t id = track_with("", "");
  ASSERT_TRUE(call("load_track", R"({"deck":0,"trackId":)" + std::to_string(id) + "}").ok);
  ASSERT_TRUE(call("start_recording", "{}").ok);
  ASSERT_TRUE(call("play_deck", R"({"deck":0})").ok);
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play"), 1);
  // Stops the deck by hand, so that the check after the next play shows a real change and not what
  // the first play left behind.
  deck(0).playing.store(false);

  // From here on the lock refuses everyone. A load needs the database and reports that; starting a
  // deck does not, so play must succeed and merely lose its log entry.
  states_.db->poison();
  Reply played = call("play_deck", R"({"deck":0})");
  EXPECT_TRUE(played.ok);
  EXPECT_EQ(played.text, "null");
  EXPECT_TRUE(deck(0).playing.load());
  Reply load = call("load_track", R"({"deck":0,"trackId":)" + std::to_string(id) + "}");
  EXPECT_EQ(load.text, "poisoned lock: another task failed inside");
  EXPECT_TRUE(call("deck_status", R"({"deck":0})").ok);

  // The controller's play button takes the same path.
  deck(0).playing.store(false);
  // Called twice because it toggles: the first call starts the stopped deck despite the poisoned
  // lock, and the second stops it again.
  toggle_play(*states_.decks, *states_.play_log, *states_.loaded_ids, 0);
  EXPECT_TRUE(deck(0).playing.load());
  toggle_play(*states_.decks, *states_.play_log, *states_.loaded_ids, 0);
  EXPECT_FALSE(deck(0).playing.load());
  // The flush comes before the count, so a row that the log had still to write would be found. One
  // row is expected, from the play made before the poisoning.
  states_.play_log->flush();
  // Read past the poison mark: the library file itself.
  auto conn = Connection::open((lib_.dir() / "library.db").string());
  ASSERT_TRUE(conn.ok());
  auto n = conn.value()->prepare("SELECT count(*) FROM recorded_set_play");
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(n->step().ok());
  EXPECT_EQ(n->int64(0), 1);
}

TEST_F(DeckCalls, LoadWaitsForTheLockThenChecksTheDeck) {
  auto guard = states_.db->lock();
  ASSERT_TRUE(guard.ok());
  // Atomic because it is read while the other thread may be writing it. The reply r needs no such
  // care: it is read after join(), when the thread has finished.
  std::atomic<bool> answered{false};
  Reply r;
  std::thread loader([&] {
    r = call("load_track", R"({"deck":5,"trackId":1})");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An EXPECT and not an ASSERT: leaving the function here would destroy a thread that has not
  // been joined, which ends the whole program. Deck 5 can be refused without the database, so the
  // wait shows that the lock is taken before the index is checked.
  EXPECT_FALSE(answered.load());  // still waiting for the lock
  { auto release = std::move(guard.value()); }
  // The guard was moved into an inner scope and destroyed there, which frees the lock; joining
  // while it was still held would block for ever.
  loader.join();
  EXPECT_EQ(r.text, "invalid deck 5: only 0 (A) and 1 (B) exist");
}

// The controller calls these functions directly and not through commands, so there is no reply to
// carry an error. Values are limited just as for the page, and a deck index that does not exist is
// dropped in silence.
TEST_F(DeckCalls, ControllerActionsShareTheClamps) {
  const int64_t id = track_with("", "");
  ASSERT_TRUE(call("load_track", R"({"deck":1,"trackId":)" + std::to_string(id) + "}").ok);
  store_crossfader(*states_.mixer, 7.0f);
  store_deck_gain(*states_.mixer, 0, 9.0f);
  store_deck_gain(*states_.mixer, 5, 0.0f);  // ignored
  store_deck_rate(*states_.decks, 1, 0.92f);
  store_deck_rate(*states_.decks, 2, 0.92f);  // ignored
  EXPECT_EQ(states_.mixer->crossfader.load(), 1.0f);
  // The page reads back what the controller set.
  EXPECT_EQ(call("crossfader_position", "{}").text, "1.0");
  EXPECT_EQ(states_.mixer->gain_a.load(), 2.0f);
  // Still 1.0, so the gain sent to deck 5 did not end up on deck B.
  EXPECT_EQ(states_.mixer->gain_b.load(), 1.0f);
  EXPECT_EQ(deck(1).rate.load(), 0.92f);

  deck(1).playing.store(true);
  set_playhead(deck(1), 30000);
  back_to_start(*states_.decks, 1);
  back_to_start(*states_.decks, 7);  // ignored
  EXPECT_EQ(deck(1).position.load(), 0u);
  // Going back to the start moves the playhead and does not stop the deck.
  EXPECT_TRUE(deck(1).playing.load());
  back_to_start(deck(0));  // empty: only the playhead
  EXPECT_EQ(deck(0).position.load(), 0u);
  toggle_play(*states_.decks, *states_.play_log, *states_.loaded_ids,
              0);  // empty: refused, dropped
  EXPECT_FALSE(deck(0).playing.load());
  toggle_play(*states_.decks, *states_.play_log, *states_.loaded_ids, 9);  // ignored
}

// No output stream: the page's play and the controller's are refused (the
// older refusals first), nothing is logged; once a stream runs both play.
TEST_F(DeckCalls, NoOutputStreamRefusesBothPlayPaths) {
  const int64_t id = track_with("", "");
  states_.audio = std::make_shared<AudioOutputStatus>();
  states_.audio->set_down("stream error: Connection terminated");
  ASSERT_TRUE(call("start_recording", R"({"name":"Set"})").ok);
  // The output is down already, but the missing track is reported first, and so is the wrong index
  // in the next call. The stream is looked at only once the deck could otherwise play.
  EXPECT_EQ(call("play_deck", R"({"deck":0})").text, "no track loaded on this deck");
  EXPECT_EQ(call("play_deck", R"({"deck":3})").text, "invalid deck 3: only 0 (A) and 1 (B) exist");
  ASSERT_TRUE(call("load_track", R"({"deck":0,"trackId":)" + std::to_string(id) + "}").ok);
  Reply refused = call("play_deck", R"({"deck":0})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "no audio output device: stream error: Connection terminated");
  EXPECT_FALSE(deck(0).playing.load());

  ControllerTargets targets{*states_.decks, states_.mixer, states_.play_log, states_.loaded_ids,
                            states_.audio};
  // The action has no reply, so a refusal shows only in the deck staying stopped. That also
  // matters for the same action further down: it toggles, and would stop the deck if this one had
  // started it.
  apply_controller_action({ControllerActionKind::TogglePlay, 0, 0.0f}, targets);
  EXPECT_FALSE(deck(0).playing.load());
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play"), 0);

  states_.audio->set_running();
  apply_controller_action({ControllerActionKind::TogglePlay, 0, 0.0f}, targets);
  EXPECT_TRUE(deck(0).playing.load());
  EXPECT_EQ(call("play_deck", R"({"deck":0})").text, "null");
  // One row from the controller's start and one from the page's play on the deck that was already
  // running. The refused attempts before them left none.
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play"), 2);
}

}  // namespace
}  // namespace vesko
