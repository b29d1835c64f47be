/*
 * Feeds estimate_tempo generated audio and compares the reported BPM with the value known from the
 * input. The parameterized suite uses click tracks; the plain tests use silence and a steady tone
 * to pin the length limits and the choice of lag. Expected values there follow 60 * rate / 512 /
 * lag, so a change of step or lag range must be carried into them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "support/analysis_signals.hpp"
#include "tempo/tempo.hpp"

namespace vesko {
namespace {

struct ClickCase {
  double bpm;
  uint32_t rate;
};

void PrintTo(const ClickCase& c, std::ostream* os) {
  *os << c.bpm << " BPM at " << c.rate << " Hz";
}

class TempoClickTrack : public ::testing::TestWithParam<ClickCase> {};

TEST_P(TempoClickTrack, FindsTheBeatWithinOnePercent) {
  const ClickCase c = GetParam();
  const auto samples = test::click_track(c.bpm, c.rate, 20 * c.rate, c.rate / 7);
  const auto r = estimate_tempo(samples, c.rate);
  ASSERT_TRUE(r.ok()) << r.error();
  // No whole lag would pass at 174 BPM and 48 kHz: the nearest, 5625 / 32 = 175.78, is off by 1.78
  // with 1.74 allowed, so this case depends on refinement between lags.
  EXPECT_NEAR(r->bpm, c.bpm, c.bpm * 0.01);
  EXPECT_GT(r->confidence, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Tempos, TempoClickTrack,
                         ::testing::Values(ClickCase{75, 44100}, ClickCase{90, 44100},
                                           ClickCase{120, 44100}, ClickCase{128, 44100},
                                           ClickCase{140, 44100}, ClickCase{174, 44100},
                                           ClickCase{75, 48000}, ClickCase{90, 48000},
                                           ClickCase{120, 48000}, ClickCase{128, 48000},
                                           ClickCase{140, 48000}, ClickCase{174, 48000}),
                         [](const testing::TestParamInfo<ClickCase>& info) {
                           // The cast drops the decimals, as a dot is not allowed in a test name.
                           // Tempos at one rate must therefore differ in their whole part.
                           return std::to_string(static_cast<int>(info.param.bpm)) + "bpm" +
                                  std::to_string(info.param.rate);
                         });

// Lengths around the two refusals at 44.1 kHz; silence gives the fastest lag.
TEST(Tempo, LengthBoundariesAndSilence) {
  struct Case {
    size_t count;
    uint32_t rate;
    const char* error;  // nullptr: a result is expected
    double bpm;
  };
  // Both limits are tested from either side: 8192 samples change the error text, 14848 turn it
  // into a result. Lag 26 at 44.1 kHz means about 198.77 BPM, lag 28 at 48 kHz about 200.89.
  const Case cases[] = {
      {0, 44100, "too little audio for tempo analysis", 0},
      {8191, 44100, "too little audio for tempo analysis", 0},
      {8192, 44100, "sample too short for the configured BPM range", 0},
      {14847, 44100, "sample too short for the configured BPM range", 0},
      {14848, 44100, nullptr, 60.0 * 44100 / 512 / 26},
      {44100 * 5, 44100, nullptr, 60.0 * 44100 / 512 / 26},
      {48000 * 5, 48000, nullptr, 60.0 * 48000 / 512 / 28},
      {8192, 853, "sample too short for the configured BPM range", 0},
      {8192, 0, "sample too short for the configured BPM range", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " samples at " << c.rate << " Hz");
    const std::vector<int16_t> silence(c.count, 0);
    const auto r = estimate_tempo(silence, c.rate);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_DOUBLE_EQ(r->bpm, c.bpm);
      EXPECT_EQ(r->confidence, 0.0);
    }
  }
}

// The shortest input that yields a tempo has only two lags, so the winner is an
// end of the range and is not refined; a steady signal gives equal (zero) values
// and the first, fastest lag.
TEST(Tempo, ShortestInputTakesAnEndLagUnrefined) {
  const auto tone = test::sine(440.0, 10000.0, 44100, 14848);
  const auto r = estimate_tempo(tone, 44100);
  ASSERT_TRUE(r.ok()) << r.error();
  const double m = 60.0 * 44100 / 512;
  // m is exactly 5167.96875, so only the division rounds and == is usable. The candidates are
  // about 198.77 and 191.41.
  EXPECT_TRUE(r->bpm == m / 26 || r->bpm == m / 27) << r->bpm;
}

}  // namespace
}  // namespace vesko
