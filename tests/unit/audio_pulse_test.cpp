// The program's own audio output against a real PulseAudio server that the
// test starts for itself (a null sink on a private socket), its monitor
// recorded: the stream it opens, what the decks sound like there, a server
// that dies mid-play and comes back, a machine with no output at all, and the
// same server reached only through ALSA while the program is stopped now and
// then, as a loaded machine stops its output thread.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/library_fixture.hpp"
#include "support/private_pulse.hpp"
#include "support/tone_frequency.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::HarnessSession;
using test::MonitorRecorder;
using test::PrivatePulse;
using test::PulseEnvironment;

constexpr uint32_t kRate = 48000;

// One channel of an interleaved stereo recording, from `skip` seconds on.
std::vector<float> left_channel(const std::vector<float>& stereo, double skip,
                                uint32_t rate = kRate) {
  std::vector<float> left;
  for (size_t i = static_cast<size_t>(skip * rate) * 2; i + 1 < stereo.size(); i += 2) {
    left.push_back(stereo[i]);
  }
  return left;
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Amplitude of the component at `freq` (Goertzel over a Hann window), so a
// full-scale sine reads about 1.
double amplitude_at(const std::vector<float>& x, double freq, uint32_t rate = kRate) {
  const double w = 2 * M_PI * freq / rate;
  double s1 = 0, s2 = 0, window_sum = 0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (n - 1));
    window_sum += hann;
    const double s0 = x[i] * hann + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return window_sum > 0 ? 2 * std::sqrt(std::max(power, 0.0)) / window_sum : 0;
}

double frequency(const std::vector<float>& x, uint32_t rate = kRate) {
  return test::crossing_frequency(x, rate);
}

// 100 ms pieces of a recording without a gap in the sound. The sound server
// inserts silence when a client is late (a loaded machine), which shifts the
// tone's phase; the tones are checked on whole pieces between such gaps.
constexpr size_t kPiece = kRate / 10;

bool has_gap(const float* x, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (std::fabs(x[i]) < 1e-5f && std::fabs(x[i - 1]) < 1e-5f) return true;
  }
  return false;
}

std::vector<std::vector<float>> clean_pieces(const std::vector<float>& x, uint32_t rate = kRate) {
  const size_t piece = rate / 10;
  std::vector<std::vector<float>> pieces;
  for (size_t at = 0; at + piece <= x.size(); at += piece) {
    if (!has_gap(x.data() + at, piece)) pieces.emplace_back(x.begin() + at, x.begin() + at + piece);
  }
  return pieces;
}

// Whether a piece of one tone of `freq` jumps: a sine keeps
// x[n+1] = 2 cos(w) x[n] - x[n-1] from sample to sample, and a stream the
// server splices (after a late writer or recorder) breaks that at one sample.
bool jumps(const std::vector<float>& x, double freq, uint32_t rate) {
  const double c = 2 * std::cos(2 * M_PI * freq / rate);
  double worst = 0;
  for (size_t i = 1; i + 1 < x.size(); ++i) {
    worst = std::max(worst, std::fabs(x[i + 1] - c * x[i] + x[i - 1]));
  }
  return worst > 0.01;
}

template <class F>
double median_of(const std::vector<std::vector<float>>& pieces, F measure) {
  std::vector<double> v;
  for (const auto& p : pieces) v.push_back(measure(p));
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double number(const JValue& obj, std::string_view key) {
  const JValue* v = obj.find(key);
  if (!v) return NAN;
  if (v->kind == JValue::Kind::Int) return static_cast<double>(v->i);
  if (v->kind == JValue::Kind::Float) return v->f;
  return NAN;
}

bool flag(const JValue& obj, std::string_view key) {
  const JValue* v = obj.find(key);
  return v && v->kind == JValue::Kind::Bool && v->b;
}

// The longest run of silence between the first and the last sound, in frames.
size_t longest_silence(const std::vector<float>& x) {
  constexpr float kSilent = 1e-4f;
  size_t first = 0, last = x.size();
  while (first < x.size() && std::fabs(x[first]) <= kSilent) ++first;
  while (last > first && std::fabs(x[last - 1]) <= kSilent) --last;
  size_t longest = 0, run = 0;
  for (size_t i = first; i < last; ++i) {
    run = std::fabs(x[i]) <= kSilent ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Whether the tone sounds in the last 100 ms of a recording. A short underrun
// there (a loaded machine) still leaves most of its level.
bool sounds_at_end(const std::vector<float>& x) {
  return x.size() >= kPiece && rms(std::vector<float>(x.end() - kPiece, x.end())) > 0.1;
}

// CPU time of a process (user + system) in seconds, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class PulseOutput : public ::testing::Test {
 protected:
  explicit PulseOutput(uint32_t sink_rate = kRate) : pulse_(lib_.dir() / "pulse", sink_rate) {
    fs::create_directories(volume_root());
    std::ofstream(volumes_file()) << R"([{"letter":"E","label":"MUSIC","root":")" +
                                         volume_root().string() + R"("}])";
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  }
  fs::path volume_root() const { return lib_.dir() / "vol"; }
  fs::path volumes_file() const { return lib_.dir() / "volumes.json"; }

  // A track of a 48 kHz stereo sine at half scale.
  int64_t add_tone(const std::string& name, double freq, double seconds) {
    return add_tone_file(name, kRate, freq, seconds);
  }
  // A track of a stereo sine of `amplitude` (of full scale) in a WAV file of
  // `rate`, or in an MP3 made from it; -1 when the MP3 could not be made.
  int64_t add_tone_file(const std::string& name, uint32_t rate, double freq, double seconds,
                        double amplitude = 0.5, bool mp3 = false) {
    const fs::path wav = volume_root() / (name + ".wav");
    test::write_wav_s16(
        wav, 2, rate,
        test::sine_s16(static_cast<size_t>(seconds * rate), rate, freq, {amplitude, amplitude}));
    std::string file = name + ".wav";
    if (mp3) {
      file = name + ".mp3";
      if (!test::run_ffmpeg({"-i", wav.string(), "-c:a", "libmp3lame", "-b:a", "320k",
                             (volume_root() / file).string()})) {
        return -1;
      }
    }
    const int64_t id = lib_.add_track(name);
    lib_.exec(
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
        "first_seen, last_seen) VALUES (1, '" +
        file + "', 0, 0, " + std::to_string(id) + ", 'present', 0, 0)");
    lib_.exec(
        "INSERT INTO analysis(track_id, analyzer_ver, analyzed_at, waveform_lo, "
        "waveform_hi) VALUES (" +
        std::to_string(id) + ", 'test', 0, X'01', X'01')");
    return id;
  }

  // The harness as the program runs its output: no --null-audio.
  HarnessSession harness() {
    return HarnessSession(lib_.dir(), {"--volumes", volumes_file().string()},
                          lib_.dir() / "harness-err.txt");
  }

  // What reaches the sink over `seconds`, the first 0.3 s (the recorder's
  // own start) left out; left channel.
  std::vector<float> record(double seconds) {
    MonitorRecorder rec(pulse_, lib_.dir() / "monitor.raw");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.3));
    return left_channel(rec.stop(), 0.3, pulse_.rate());
  }
  // At least five gap-free 100 ms pieces of a sounding tone, recorded again
  // while there are fewer (a safety limit of 30 recordings ends a hang).
  std::vector<std::vector<float>> record_tone() {
    std::vector<std::vector<float>> pieces;
    for (int i = 0; i < 30 && pieces.size() < 5; ++i) {
      for (auto& p : clean_pieces(record(1.0), pulse_.rate())) pieces.push_back(std::move(p));
    }
    return pieces;
  }
  // The same, of one tone of `freq`, leaving out pieces where the sound jumps.
  std::vector<std::vector<float>> record_steady_tone(double freq) {
    std::vector<std::vector<float>> pieces;
    for (int i = 0; i < 30 && pieces.size() < 5; ++i) {
      for (auto& p : clean_pieces(record(1.0), pulse_.rate())) {
        if (!jumps(p, freq, pulse_.rate())) pieces.push_back(std::move(p));
      }
    }
    return pieces;
  }

  // The left channel of what a recorder has written so far, the first 0.3 s
  // left out.
  std::vector<float> recorded_so_far(const fs::path& file) {
    const std::string bytes = test::pulse_detail::read_file(file);
    std::vector<float> stereo(bytes.size() / sizeof(float));
    if (!stereo.empty()) std::memcpy(stereo.data(), bytes.data(), stereo.size() * sizeof(float));
    return left_channel(stereo, 0.3);
  }
  // Recovered underruns the harness's output has counted.
  double underruns(HarnessSession& h) {
    auto st = h.call("harness_audio_output");
    return st.ok ? number(st.value, "underruns") : NAN;
  }

  // The deck's status until `done` holds; false after 30 s.
  template <class F>
  bool poll(HarnessSession& h, int deck, F done, JValue* last = nullptr) {
    for (int i = 0; i < 3000; ++i) {
      auto st = h.call("deck_status", R"({"deck":)" + std::to_string(deck) + "}");
      if (st.ok && done(st.value)) {
        if (last) *last = st.value;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // How fast the deck's `deck_status` position moves beside the clock, over
  // about three seconds: of up to five tries, the one nearest `expected`. (A
  // machine too busy to feed the server in time makes a try slower than the
  // sound.)
  double position_pace(HarnessSession& h, int deck, double expected) {
    const std::string args = R"({"deck":)" + std::to_string(deck) + "}";
    auto timed = [&](double& ms) {
      const auto before = std::chrono::steady_clock::now();
      auto st = h.call("deck_status", args);
      const auto after = std::chrono::steady_clock::now();
      ms = st.ok ? number(st.value, "positionMs") : NAN;
      return before + (after - before) / 2;
    };
    double best = NAN;
    for (int i = 0; i < 5 && !(std::fabs(best - expected) < 0.01); ++i) {
      double from = 0, to = 0;
      const auto t0 = timed(from);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const auto t1 = timed(to);
      const double pace = (to - from) / std::chrono::duration<double, std::milli>(t1 - t0).count();
      if (!(std::fabs(pace - expected) >= std::fabs(best - expected))) best = pace;
    }
    return best;
  }

  testing::TempLibrary lib_;
  PrivatePulse pulse_;

  // Deck A plays a tone through the route given; the server is killed and
  // started again on the same socket: a lost stream, told once, the deck held
  // where the sound stopped, and the sound back without a restart.
  void ServerGoneAndBack(bool alsa_route) {
    ASSERT_TRUE(pulse_.start()) << pulse_.error();
    const int64_t a = add_tone("a440", 440, 120);
    PulseEnvironment env(alsa_route ? pulse_.alsa_route_env() : pulse_.client_env());
    HarnessSession h = harness();
    ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(a) + "}").ok);
    ASSERT_EQ(h.call("set_crossfader", R"({"position":0})").text, "null");
    ASSERT_EQ(h.call("play_deck", R"({"deck":0})").text, "null");
    ASSERT_TRUE(poll(h, 0, [](const JValue& s) { return number(s, "positionMs") > 500; }));

    JValue before;
    ASSERT_TRUE(poll(
        h, 0, [](const JValue&) { return true; }, &before));
    pulse_.kill_server();

    // The failure is told once on standard error.
    const std::string error_line = "[audio] stream error: ";
    bool told = false;
    for (int i = 0; i < 3000 && !told; ++i) {
      told = h.stderr_text().find(error_line) != std::string::npos;
      if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(told) << h.stderr_text();

    // Nothing renders while nothing is heard: the position stands where the sound
    // stopped, the deck still plays, and the process does not spin.
    JValue stopped;
    ASSERT_TRUE(poll(
        h, 0, [](const JValue&) { return true; }, &stopped));
    const double cpu_start = cpu_seconds(h.pid());
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // two attempts to reopen at least
    const double cpu_used = cpu_seconds(h.pid()) - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    JValue later;
    ASSERT_TRUE(poll(
        h, 0, [](const JValue&) { return true; }, &later));
    EXPECT_LT(number(stopped, "positionMs") - number(before, "positionMs"), 500.0);
    EXPECT_LT(number(stopped, "positionMs"), number(stopped, "durationMs") - 10000);
    EXPECT_EQ(number(later, "positionMs"), number(stopped, "positionMs"));
    EXPECT_TRUE(flag(later, "playing"));
    EXPECT_LT(cpu_used / wall, 0.10) << cpu_used << " s of CPU in " << wall << " s";

    // While no stream runs, a play is refused with the reason.
    auto refused = h.call("play_deck", R"({"deck":0})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.rfind("no audio output device: stream error: ", 0), 0u) << refused.text;

    // The server back on the same socket: the stream is reopened by itself and the
    // deck goes on from where it stopped.
    ASSERT_TRUE(pulse_.start()) << pulse_.error();
    const double held = number(later, "positionMs");
    ASSERT_TRUE(poll(h, 0, [&](const JValue& s) { return number(s, "positionMs") > held + 200; }));
    auto back = record_tone();
    ASSERT_GE(back.size(), 5u);
    EXPECT_NEAR(median_of(back, [](auto& p) { return amplitude_at(p, 440); }), 0.5, 0.01);
    EXPECT_EQ(h.call("play_deck", R"({"deck":0})").text, "null");

    EXPECT_EQ(h.finish(), 0);
    const std::string err = h.stderr_text();
    EXPECT_TRUE(std::regex_match(err, std::regex("\\[audio\\] stream error: [^\n]+\n"))) << err;
  }
};

TEST_F(PulseOutput, DecksSoundThroughTheDefaultSink) {
  ASSERT_TRUE(pulse_.start()) << pulse_.error();
  const int64_t a = add_tone("a440", 440, 60), b = add_tone("b660", 660, 60);
  PulseEnvironment env(pulse_.client_env());
  HarnessSession h = harness();
  ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(a) + "}").ok);
  ASSERT_TRUE(h.call("load_track", R"({"deck":1,"trackId":)" + std::to_string(b) + "}").ok);
  ASSERT_EQ(h.call("set_crossfader", R"({"position":0})").text, "null");
  ASSERT_EQ(h.call("play_deck", R"({"deck":0})").text, "null");
  ASSERT_EQ(h.call("play_deck", R"({"deck":1})").text, "null");

  // One stream, float32 stereo at 48 kHz, on the server's default sink.
  auto inputs = pulse_.pactl({"list", "sink-inputs"});
  ASSERT_TRUE(inputs);
  EXPECT_EQ(std::count(inputs->begin(), inputs->end(), '#'), 1) << *inputs;
  EXPECT_NE(inputs->find("Sample Specification: float32le 2ch 48000Hz"), std::string::npos)
      << *inputs;

  // Crossfader at deck A's end: A's tone at its level (0.5 of full scale), B silent.
  auto only_a = record_tone();
  ASSERT_GE(only_a.size(), 5u);
  EXPECT_NEAR(median_of(only_a, [](auto& p) { return amplitude_at(p, 440); }), 0.5, 0.01);
  EXPECT_LT(median_of(only_a, [](auto& p) { return amplitude_at(p, 660); }), 1e-4);
  EXPECT_NEAR(median_of(only_a, [](auto& p) { return rms(p); }), 0.5 / std::sqrt(2.0), 0.01);

  // At deck B's end only B sounds.
  ASSERT_EQ(h.call("set_crossfader", R"({"position":1})").text, "null");
  auto only_b = record_tone();
  ASSERT_GE(only_b.size(), 5u);
  EXPECT_NEAR(median_of(only_b, [](auto& p) { return amplitude_at(p, 660); }), 0.5, 0.01);
  EXPECT_LT(median_of(only_b, [](auto& p) { return amplitude_at(p, 440); }), 1e-4);

  // Rate 1.08 on deck A raises its pitch by 8 %.
  ASSERT_EQ(h.call("set_crossfader", R"({"position":0})").text, "null");
  ASSERT_EQ(h.call("set_deck_rate", R"({"deck":0,"rate":1.08})").text, "null");
  auto faster = record_tone();
  ASSERT_GE(faster.size(), 5u);
  EXPECT_NEAR(median_of(faster, [](auto& p) { return frequency(p); }), 440 * 1.08,
              440 * 1.08 * 0.001);
  EXPECT_NEAR(median_of(faster, [](auto& p) { return amplitude_at(p, 440 * 1.08); }), 0.5, 0.01);

  // Paused, both decks are silent.
  ASSERT_EQ(h.call("pause_deck", R"({"deck":0})").text, "null");
  ASSERT_EQ(h.call("pause_deck", R"({"deck":1})").text, "null");
  std::vector<float> paused = record(0.6);
  EXPECT_LT(rms(paused), 1e-6);

  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text(), "");
}

// The sink at 48 kHz (a desktop's usual rate) and at 44.1 kHz: the stream runs
// at the sink's rate, and a track of any rate sounds at its own speed and pitch
// on it, alone, beside another of another rate, and at another tempo.
class PulseSinkRates : public PulseOutput, public ::testing::WithParamInterface<uint32_t> {
 protected:
  PulseSinkRates() : PulseOutput(GetParam()) {}
};

TEST_P(PulseSinkRates, EveryTrackSoundsAtItsOwnSpeedAndPitch) {
  const uint32_t sink_rate = GetParam();
  ASSERT_TRUE(pulse_.start()) << pulse_.error();
  struct ToneFile {
    std::string name;
    uint32_t rate;
    bool mp3;
  };
  const std::vector<ToneFile> files = {
      {"cd", 44100, false}, {"dat", 48000, false}, {"hires", 96000, false}, {"lossy", 44100, true}};
  std::vector<int64_t> ids;
  for (const ToneFile& f : files) {
    ids.push_back(add_tone_file(f.name, f.rate, 1000, 60, 0.5, f.mp3));
    ASSERT_GT(ids.back(), 0) << "could not make " << f.name;
  }
  // Quieter, so the two decks' sum never cancels whatever their phases.
  const int64_t quiet = add_tone_file("quiet", 48000, 1000, 60, 0.25);
  PulseEnvironment env(pulse_.client_env());
  HarnessSession h = harness();
  auto load = [&](int deck, int64_t id) {
    auto r = h.call("load_track", R"({"deck":)" + std::to_string(deck) + R"(,"trackId":)" +
                                      std::to_string(id) + "}");
    ASSERT_TRUE(r.ok) << r.text;
    // Past an MP3's encoder delay.
    ASSERT_EQ(
        h.call("seek_deck", R"({"deck":)" + std::to_string(deck) + R"(,"positionMs":1000})").text,
        "null");
  };
  const auto rate = pulse_.rate();
  auto hz = [rate](const std::vector<float>& p) { return frequency(p, rate); };
  auto level = [rate](double f) {
    return [rate, f](const std::vector<float>& p) { return amplitude_at(p, f, rate); };
  };

  ASSERT_EQ(h.call("set_crossfader", R"({"position":0})").text, "null");
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name + " at " + std::to_string(files[i].rate) + " Hz, sink at " +
                 std::to_string(sink_rate) + " Hz");
    load(0, ids[i]);
    if (i == 0) {
      ASSERT_EQ(h.call("play_deck", R"({"deck":0})").text, "null");
      // One stream, at the sink's own rate: the server converts nothing after us.
      auto inputs = pulse_.pactl({"list", "sink-inputs"});
      ASSERT_TRUE(inputs);
      EXPECT_NE(
          inputs->find("Sample Specification: float32le 2ch " + std::to_string(sink_rate) + "Hz"),
          std::string::npos)
          << *inputs;
    }
    auto tone = record_tone();
    ASSERT_GE(tone.size(), 5u);
    EXPECT_NEAR(median_of(tone, hz), 1000.0, 0.1);
    EXPECT_NEAR(median_of(tone, level(1000)), 0.5, 0.01);
    EXPECT_NEAR(position_pace(h, 0, 1.0), 1.0, 0.03);
  }

  // A 44.1 kHz and a 48 kHz deck together: one tone, all of the sound's power in it,
  // the two decks' phases holding still. A splice in what the server plays or
  // records (a loaded machine) would move one piece's level, so the level is
  // compared on pieces that run without a jump.
  load(0, ids[0]);
  load(1, quiet);
  ASSERT_EQ(h.call("play_deck", R"({"deck":1})").text, "null");
  ASSERT_EQ(h.call("set_crossfader", R"({"position":0.5})").text, "null");
  auto both = record_tone();
  ASSERT_GE(both.size(), 5u);
  EXPECT_NEAR(median_of(both, hz), 1000.0, 0.1);
  const double purity = median_of(both, [&](const std::vector<float>& p) {
    const double a = amplitude_at(p, 1000, rate), r = rms(p);
    return a * a / 2 / (r * r);
  });
  EXPECT_GT(purity, 0.999);
  auto steady = record_steady_tone(1000);
  ASSERT_GE(steady.size(), 5u);
  std::vector<double> sums;
  std::string listed;
  for (const auto& p : steady) {
    sums.push_back(amplitude_at(p, 1000, rate));
    listed += " " + std::to_string(sums.back());
  }
  EXPECT_GT(*std::min_element(sums.begin(), sums.end()), 0.15) << listed;
  EXPECT_LT(
      *std::max_element(sums.begin(), sums.end()) - *std::min_element(sums.begin(), sums.end()),
      0.01)
      << listed;

  // Rate 1.08 on the 44.1 kHz track: 8 % up.
  ASSERT_EQ(h.call("set_crossfader", R"({"position":0})").text, "null");
  ASSERT_EQ(h.call("set_deck_rate", R"({"deck":0,"rate":1.08})").text, "null");
  auto faster = record_tone();
  ASSERT_GE(faster.size(), 5u);
  EXPECT_NEAR(median_of(faster, hz), 1080.0, 0.108);
  EXPECT_NEAR(median_of(faster, level(1080)), 0.5, 0.01);
  EXPECT_NEAR(position_pace(h, 0, 1.08), 1.08, 0.03);

  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(SinkAt, PulseSinkRates, ::testing::Values(48000u, 44100u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(PulseOutput, ServerGoneMidPlayStopsTheDeckAndItsReturnBringsTheSoundBack) {
  ServerGoneAndBack(false);
}

TEST_F(PulseOutput, WithoutAnyOutputPlayIsRefusedAndNothingIsLogged) {
  const int64_t a = add_tone("a440", 440, 2);
  PulseEnvironment env(test::no_sound_env(lib_.dir() / "nothing"));
  HarnessSession h = harness();
  auto set = h.call("start_recording", R"({"name":"Friday"})");
  ASSERT_TRUE(set.ok) << set.text;
  // The existing refusals come first.
  EXPECT_EQ(h.call("play_deck", R"({"deck":0})").text, "no track loaded on this deck");
  EXPECT_EQ(h.call("play_deck", R"({"deck":2})").text,
            "invalid deck 2: only 0 (A) and 1 (B) exist");
  ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(a) + "}").ok);
  auto refused = h.call("play_deck", R"({"deck":0})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "no audio output device: no output device available");
  auto st = h.call("deck_status", R"({"deck":0})");
  EXPECT_FALSE(flag(st.value, "playing"));
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text(), "[audio] no output device available — decks will be silent\n");
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play"), 0);
}

// Through ALSA's pulse plugin, with the program's own PulseAudio path pointed at
// nothing: each stop of the program makes the server run dry and the plugin
// report an underrun, which the layer recovers from by itself. The sound comes
// back at once, nothing is told as a stream error, and each is counted.
TEST_F(PulseOutput, AlsaRouteUnderrunsAreCountedAndTheSoundGoesOn) {
  ASSERT_TRUE(pulse_.start()) << pulse_.error();
  const int64_t a = add_tone("a440", 440, 120);
  PulseEnvironment env(pulse_.alsa_route_env());
  HarnessSession h = harness();
  ASSERT_TRUE(h.call("load_track", R"({"deck":0,"trackId":)" + std::to_string(a) + "}").ok);
  ASSERT_EQ(h.call("set_crossfader", R"({"position":0})").text, "null");
  ASSERT_EQ(h.call("play_deck", R"({"deck":0})").text, "null");
  // The stream is the plugin's: the server hears from the ALSA route only.
  auto inputs = pulse_.pactl({"list", "sink-inputs"});
  ASSERT_TRUE(inputs);
  EXPECT_NE(inputs->find("ALSA plug-in"), std::string::npos) << *inputs;

  const fs::path file = lib_.dir() / "monitor.raw";
  MonitorRecorder rec(pulse_, file);
  // Until the tone sounds (a safety limit of 30 s ends a hang).
  for (int i = 0; i < 1500 && !sounds_at_end(recorded_so_far(file)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sounds_at_end(recorded_so_far(file)));
  const double before = underruns(h);

  // Five stops of 150 ms, half a second apart. How long each stop really lasted
  // is read from the clock, so a late wake-up of this test is not the program's.
  std::chrono::duration<double> longest_stop{0};
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(h.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(::kill(h.pid(), SIGCONT), 0);
    longest_stop = std::max<std::chrono::duration<double>>(
        longest_stop, std::chrono::steady_clock::now() - stopped);
  }
  // Until the tone sounds again after the last stop.
  const size_t at_last_stop = recorded_so_far(file).size();
  auto sounds_after_last_stop = [&] {
    const auto x = recorded_so_far(file);
    return x.size() > at_last_stop + kRate / 2 && sounds_at_end(x);
  };
  for (int i = 0; i < 1500 && !sounds_after_last_stop(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(sounds_after_last_stop());
  const std::vector<float> x = left_channel(rec.stop(), 0.3);

  const double silence_ms = 1000.0 * static_cast<double>(longest_silence(x)) / kRate;
  const double allowed_ms = std::max(300.0, 1000.0 * longest_stop.count() + 150.0);
  EXPECT_LE(silence_ms, allowed_ms) << "longest stop " << 1000.0 * longest_stop.count() << " ms";
  EXPECT_GT(underruns(h), before);
  auto tone = clean_pieces(x);
  ASSERT_FALSE(tone.empty());
  EXPECT_NEAR(median_of(tone, [](auto& p) { return amplitude_at(p, 440); }), 0.5, 0.01);

  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.stderr_text().find("[audio] stream error"), std::string::npos) << h.stderr_text();
}

// Through ALSA too, a server that is gone is a lost stream.
TEST_F(PulseOutput, AlsaRouteServerGoneIsALostStreamUntilItReturns) {
  ServerGoneAndBack(true);
}

}  // namespace
}  // namespace vesko
