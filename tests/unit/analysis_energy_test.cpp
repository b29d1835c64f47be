#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "loudness/energy.hpp"
#include "support/analysis_signals.hpp"

namespace vesko {
namespace {

// Onset part for `onsets` counted over the energy frames of `count` samples.
double onset_part_for(size_t onsets, size_t count, uint32_t rate) {
  const double fps = rate / 512.0;
  const double frames = static_cast<double>((count - 1024) / 512 + 1);
  return onsets / (frames / fps) / 6.0;
}

TEST(Energy, SteadyToneRatesOnLoudnessAndBrightness) {
  struct Case {
    double hz;
    double amplitude;
    uint32_t rate;
    double loudness_part;
    double brightness_part;
    int rating;
  };
  const Case cases[] = {
      // RMS 0.707 saturates loudness; a 1 kHz centroid is a quarter of 4 kHz: 1 + round(3.75).
      {1000, 32767, 44100, 1.0, 0.25, 5},
      {1000, 32767, 48000, 1.0, 0.25, 5},
      // RMS 0.0707 / 0.22 = 0.321; 3 kHz: 0.75; 1 + round(3.21) = 4.
      {3000, 3277, 44100, 0.3214, 0.75, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.amplitude << ", " << c.rate);
    const auto r = rate_energy(test::sine(c.hz, c.amplitude, c.rate, 16384), c.rate);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->loudness_part, c.loudness_part, 1e-3);
    EXPECT_EQ(r->onset_part, 0.0);
    EXPECT_NEAR(r->brightness_part, c.brightness_part, 0.01);
    EXPECT_EQ(r->rating, c.rating);
  }
}

TEST(Energy, ClickTrackOnsetPart) {
  struct Case {
    double bpm;
    uint32_t rate;
    size_t clicks;  // all inside the 5 s
    double onset_part;
  };
  const Case cases[] = {
      {120, 44100, 10, onset_part_for(10, 5 * 44100, 44100)},
      {150, 48000, 13, onset_part_for(13, 5 * 48000, 48000)},
      // Eight beats a second are more than six: the part is full.
      {480, 44100, 40, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpm << " BPM at " << c.rate);
    const auto r = rate_energy(test::click_track(c.bpm, c.rate, 5 * c.rate, c.rate / 7), c.rate);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->onset_part, c.onset_part, 1e-12);
  }
}

// Two clicks `gap` energy frames apart. The span is round(0.08 x fps) frames:
// 7 at 44.1 kHz, 8 at 48 kHz (7.5 rounds up).
TEST(Energy, RefractorySpan) {
  struct Case {
    uint32_t rate;
    size_t gap;
    size_t counted;
  };
  const Case cases[] = {
      {44100, 5, 1}, {44100, 6, 1}, {44100, 7, 2}, {44100, 12, 2}, {48000, 7, 1}, {48000, 8, 2},
  };
  constexpr size_t kCount = 32768;  // long enough that two onsets stay below six a second
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gap << " frames at " << c.rate);
    std::vector<int16_t> samples(kCount, 0);
    const size_t first = 2 * 512 + 600;  // wholly inside energy frames 2 and 3
    test::add_click(samples, c.rate, first);
    test::add_click(samples, c.rate, first + c.gap * 512);
    const auto r = rate_energy(samples, c.rate);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->onset_part, onset_part_for(c.counted, kCount, c.rate), 1e-12);
  }
}

// Three close clicks: the middle one is suppressed and does not restart the
// span, so the third counts once seven frames have passed since the first.
TEST(Energy, SuppressedOnsetDoesNotRestartTheSpan) {
  std::vector<int16_t> samples(32768, 0);
  const size_t first = 2 * 512 + 600;
  for (size_t gap : {0, 4, 7}) test::add_click(samples, 44100, first + gap * 512);
  const auto r = rate_energy(samples, 44100);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NEAR(r->onset_part, onset_part_for(2, samples.size(), 44100), 1e-12);
}

TEST(Energy, RefusesTooLittleAudioAndSilence) {
  struct Case {
    std::vector<int16_t> samples;
    const char* error;
  };
  const Case cases[] = {
      {{}, "too little audio for energy analysis"},
      {test::sine(1000, 16383, 44100, 4095), "too little audio for energy analysis"},
      {std::vector<int16_t>(16384, 0), "no complete FFT frames with energy in the decoded audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples.size());
    const auto r = rate_energy(c.samples, 44100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Energy, OddRatesStayInRange) {
  const auto clicks = test::click_track(120, 44100, 44100, 3000);
  for (uint32_t rate : {0u, 1u, 4294967295u}) {
    SCOPED_TRACE(rate);
    const auto r = rate_energy(clicks, rate);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_GE(r->rating, 1);
    EXPECT_LE(r->rating, 10);
  }
}

}  // namespace
}  // namespace vesko
