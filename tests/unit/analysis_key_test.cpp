/*
 * Checks detect_key on synthetic audio whose key is known beforehand. The profile suite turns each
 * tonic, mode and sample rate into a weighted mix of tones, and the expected name is built from
 * the same case that shaped the sound. The plain tests cover a triad, the shortest accepted
 * length, the refusals and lone tones that must be rejected. Results are tested with ok() before
 * they are read, since a refusal carries error text instead of a key.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "key/detect_key.hpp"
#include "support/analysis_signals.hpp"

namespace vesko {
namespace {

constexpr std::array<double, 12> kMajor = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                           2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinor = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                           2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
constexpr std::array<const char*, 12> kNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                "F#", "G",  "G#", "A",  "A#", "B"};

double midi_hz(int note) {
  return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// Four frames: enough to average, short under the sanitizers.
constexpr size_t kLength = 8192 + 3 * 4096;

struct ProfileCase {
  int tonic;
  bool minor;
  uint32_t rate;
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
  *os << kNames[c.tonic] << (c.minor ? "m" : "") << " at " << c.rate << " Hz";
}

std::string case_name(const testing::TestParamInfo<ProfileCase>& info) {
  std::string name = kNames[info.param.tonic];
  // Test names may hold only letters, digits and underscores, so the sharp sign is spelled out: C#
  // minor at 44100 becomes Csharpminor44100.
  if (name.size() == 2) name = name.substr(0, 1) + "sharp";
  return name + (info.param.minor ? "minor" : "major") + std::to_string(info.param.rate);
}

class KeyProfile : public ::testing::TestWithParam<ProfileCase> {};

// Every pitch class sounds in the same three octaves (C4..B6, 262..1976 Hz),
// weighted by the profile rotated to the tonic.
TEST_P(KeyProfile, WeightedToneSetGivesItsKey) {
  const ProfileCase c = GetParam();
  const auto& profile = c.minor ? kMinor : kMajor;
  std::vector<test::Tone> parts;
  double total = 0.0;
  for (int note = 60; note < 96; ++note) {
    // The index is the note's distance above the tonic in semitones. Adding 12 keeps it from going
    // negative: for tonic A (9) and note 60, 0 - 9 + 12 = 3, the weight of the minor third.
    const double weight = profile[static_cast<size_t>((note % 12 - c.tonic + 12) % 12)];
    parts.push_back({midi_hz(note), weight});
    total += weight;
  }
  // Scaling needs the finished total, hence a second pass. The amplitudes then sum to 30000, so
  // even if all 36 tones peak together the mix stays within the 16-bit limit of 32767.
  for (auto& p : parts) p.amplitude *= 30000.0 / total;
  const auto samples = test::tones(parts, c.rate, kLength);

  const auto r = detect_key(samples, c.rate);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->key, std::string(kNames[c.tonic]) + (c.minor ? "m" : ""));
  EXPECT_GT(r->confidence, 2.0);
}

std::vector<ProfileCase> all_profiles() {
  std::vector<ProfileCase> out;
  for (uint32_t rate : {44100u, 48000u}) {
    for (int t = 0; t < 12; ++t) {
      out.push_back({t, false, rate});
      out.push_back({t, true, rate});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllKeys, KeyProfile, ::testing::ValuesIn(all_profiles()), case_name);

TEST(Key, TriadsLengthsAndSilence) {
  // The notes A, C and E, whose peaks add up to 27000 at most. The shorter cases below are cut
  // from this signal, so 8192 and 8191 samples differ in length alone.
  const std::vector<int16_t> a_minor = test::tones(
      {{midi_hz(69), 9000.0}, {midi_hz(72), 9000.0}, {midi_hz(76), 9000.0}}, 44100, kLength);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    const char* key;  // the expected key, or the expected error text
    bool ok;
  };
  const Case cases[] = {
      {"A minor triad", a_minor, "Am", true},
      {"one frame", std::vector<int16_t>(a_minor.begin(), a_minor.begin() + 8192), "Am", true},
      {"one sample short", std::vector<int16_t>(a_minor.begin(), a_minor.begin() + 8191),
       "too little audio for key analysis", false},
      {"empty", {}, "too little audio for key analysis", false},
      {"silence", std::vector<int16_t>(kLength, 0), "no tonal energy detected (silence or noise)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = detect_key(c.samples, 44100);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->key, c.key);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.key);
    }
  }
}

// A single tone fills one pitch class; no profile correlates with that at 0.8.
// Which near-tied key the message names is not the point: the floor is.
TEST(Key, LoneToneFallsBelowTheFloor) {
  struct Case {
    double hz;
    uint32_t rate;
  };
  for (const Case c : {Case{440.0, 44100}, Case{440.0, 48000}, Case{261.63, 44100}}) {
    SCOPED_TRACE(c.hz);
    const auto r = detect_key(test::sine(c.hz, 16000.0, c.rate, kLength), c.rate);
    ASSERT_FALSE(r.ok());
    static const std::regex form(
        "best key match \\((C|C#|D|D#|E|F|F#|G|G#|A|A#|B)m?\\) only correlates at "
        "(-?\\d\\.\\d{3}), "
        "below the 0\\.8 floor — likely non-tonal audio");
    std::smatch m;
    // The whole message has to match, not just a part of it. Group 2 is the correlation, which may
    // be negative.
    ASSERT_TRUE(std::regex_match(r.error(), m, form)) << r.error();
    EXPECT_LT(std::stod(m[2].str()), 0.8);
  }
}

}  // namespace
}  // namespace vesko
