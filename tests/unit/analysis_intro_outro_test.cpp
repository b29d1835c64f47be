/*
 * Checks where generate_intro_outro places the end of a quiet start and the start of a fading end,
 * both in milliseconds. The table cases describe a track as segments of constant level, which
 * envelope() turns into samples, and sit on both sides of each length limit. The last test builds
 * its samples by hand, for a partial last window and for rates too low for envelope().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cuegen/intro_outro.hpp"

namespace vesko {
namespace {

struct Segment {
  double seconds;  // length
  int level;       // every sample is +level or -level, so a window's RMS is level / 32768
};

// Lengths count in 100 ms windows of rate / 10 samples each.
std::vector<int16_t> envelope(const std::vector<Segment>& segments, uint32_t rate) {
  std::vector<int16_t> out;
  // Whole division: 44101 Hz gives 4410 samples, and a rate below 10 gives 0 and so no samples at
  // all.
  const size_t w = rate / 10;
  for (const Segment& s : segments) {
    // Rounded, because a product such as 5.1 * 10 may fall just under the whole number and
    // truncation would lose a window.
    const size_t windows = static_cast<size_t>(std::llround(s.seconds * 10));
    for (size_t i = 0; i < windows * w; ++i) {
      out.push_back(static_cast<int16_t>(i % 2 ? -s.level : s.level));
    }
  }
  return out;
}

struct Case {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<Segment> segments;
  uint32_t rate;
  // A quiet start of 1.5 s gives 1500.0, one of 1.4 s gives none.
  std::optional<double> intro;
  // The number in a fadeTo name is the start of the last window above quiet. At 183.0 it lies 3.0
  // s after the loud part ends at 180.0, which gives 180000.0; at 182.9 the fade is too short.
  std::optional<double> outro;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name << " at " << c.rate << " Hz";
}

// Peak 20000: quiet is at or below 1600, loud is above 10000.
constexpr int kLoud = 20000;
// Between the two limits: neither quiet nor loud.
constexpr int kFade = 5000;
// Quiet without being digital silence.
constexpr int kHush = 1000;

class IntroOutroCase : public ::testing::TestWithParam<Case> {};

TEST_P(IntroOutroCase, Positions) {
  const Case& c = GetParam();
  const auto r = generate_intro_outro(envelope(c.segments, c.rate), c.rate);
  EXPECT_EQ(r.intro, c.intro);
  EXPECT_EQ(r.outro, c.outro);
}

// The long fades run at 1 kHz (100-sample windows) so they stay small.
INSTANTIATE_TEST_SUITE_P(
    Tracks, IntroOutroCase,
    ::testing::Values(
        Case{"silence2_0", {{2.0, 0}, {1.0, kLoud}}, 44100, 2000.0, std::nullopt},
        Case{"hush1_4", {{1.4, kHush}, {1.0, kLoud}}, 44100, std::nullopt, std::nullopt},
        Case{"silence1_5", {{1.5, 0}, {1.0, kLoud}}, 48000, 1500.0, std::nullopt},
        Case{"loudFromStart", {{3.0, kLoud}}, 44100, std::nullopt, std::nullopt},
        // 44101 Hz windows hold 4410 samples, still counted as 100 ms each.
        Case{"oddRate", {{2.0, 0}, {1.0, kLoud}}, 44101, 2000.0, std::nullopt},
        Case{"fadeTo185_0",
             {{180.0, kLoud}, {5.1, kFade}, {2.0, kHush}},
             1000,
             std::nullopt,
             180000.0},
        Case{"fadeTo182_9",
             {{180.0, kLoud}, {3.0, kFade}, {2.0, kHush}},
             1000,
             std::nullopt,
             std::nullopt},
        Case{"fadeTo183_0",
             {{180.0, kLoud}, {3.1, kFade}, {2.0, kHush}},
             1000,
             std::nullopt,
             180000.0},
        Case{"endsLoud", {{2.0, 0}, {20.0, kLoud}, {2.0, 0}}, 1000, 2000.0, std::nullopt},
        Case{"onlyLoudWindowLast", {{3.0, kFade}, {0.1, kLoud}, {1.0, 0}}, 1000, std::nullopt, 0.0},
        Case{"onlyLoudWindowTooEarly",
             {{2.9, kFade}, {0.1, kLoud}, {1.0, 0}},
             1000,
             std::nullopt,
             std::nullopt},
        Case{"silence", {{3.0, 0}}, 44100, std::nullopt, std::nullopt},
        Case{"empty", {}, 44100, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The last window holds the remainder; a lone sample there still counts.
TEST(IntroOutro, ShortLastWindowAndTinyRates) {
  struct Short {
    size_t count;
    uint32_t rate;
    std::optional<double> intro;
  };
  // 88201 samples make 20 full windows of 4410 and one sample over, so the sound starts at window
  // 20, or 2000 ms. At rates 0 and 9 the expected value counts each sample as a window: the last
  // of 20 starts at 1900 ms.
  for (const Short s : {Short{44100 * 2 + 1, 44100, 20 * 100.0}, Short{20, 0, 19 * 100.0},
                        Short{20, 9, 19 * 100.0}}) {
    SCOPED_TRACE(testing::Message() << s.count << " samples at " << s.rate);
    std::vector<int16_t> samples(s.count, 0);
    samples.back() = 12000;
    const auto r = generate_intro_outro(samples, s.rate);
    EXPECT_EQ(r.intro, s.intro);
    EXPECT_EQ(r.outro, std::nullopt);
  }
}

}  // namespace
}  // namespace vesko
