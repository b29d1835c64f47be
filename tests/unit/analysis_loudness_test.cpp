#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "loudness/loudness.hpp"
#include "support/analysis_signals.hpp"

namespace vesko {
namespace {

constexpr size_t kLength = 16384;  // seven overlapping frames

// A half-scale 1 kHz sine is the reference (no gain); other tones are moved by
// the A-weighting curve: -19.1 dB at 100 Hz, -2.5 dB at 10 kHz.
TEST(Loudness, TonesThroughTheWeighting) {
  struct Case {
    double hz;
    double amplitude;
    uint32_t rate;
    double gain_db;
    double tolerance;
  };
  const Case cases[] = {
      {1000, 16383, 44100, 0.0, 0.02}, {1000, 32767, 44100, -6.02, 0.02},
      {1000, 16383, 48000, 0.0, 0.02}, {1000, 8191, 48000, 6.02, 0.02},
      {100, 16383, 44100, 19.1, 0.1},  {100, 16383, 48000, 19.1, 0.1},
      {10000, 16383, 44100, 2.5, 0.1}, {10000, 32767, 48000, -3.5, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.amplitude << ", " << c.rate);
    const auto r = measure_loudness(test::sine(c.hz, c.amplitude, c.rate, kLength), c.rate);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->gain_db, c.gain_db, c.tolerance);
    // The sine reaches its amplitude, rounded, at some sample.
    EXPECT_NEAR(r->peak_db, 20.0 * std::log10(c.amplitude / 32768.0), 1e-3);
  }
}

TEST(Loudness, PeakOfFullScaleSamples) {
  struct Case {
    int16_t value;
    double peak_db;
  };
  for (const Case c : {Case{32767, 20.0 * std::log10(32767.0 / 32768.0)}, Case{-32768, 0.0}}) {
    std::vector<int16_t> samples(4096, 0);
    samples[2048] = c.value;  // mid-frame, where the window is 1
    const auto r = measure_loudness(samples, 44100);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_DOUBLE_EQ(r->peak_db, c.peak_db);
    EXPECT_GT(r->gain_db, 20.0);  // one click in a frame of silence is very quiet
  }
}

TEST(Loudness, RefusesTooLittleAudioAndSilence) {
  std::vector<int16_t> tail_click(4096 + 2047, 0);
  tail_click.back() = -32768;  // after the last complete frame: never measured
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "too little audio for loudness analysis"},
      {"4095 samples", test::sine(1000, 16383, 44100, 4095),
       "too little audio for loudness analysis"},
      {"silence", std::vector<int16_t>(kLength, 0),
       "silence has no meaningful loudness to measure"},
      {"sound only after the last frame", tail_click,
       "silence has no meaningful loudness to measure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = measure_loudness(c.samples, 44100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Loudness, OddRatesStayFinite) {
  const auto tone = test::sine(1000, 16383, 44100, 4096);
  for (uint32_t rate : {0u, 1u, 4294967295u}) {
    SCOPED_TRACE(rate);
    const auto r = measure_loudness(tone, rate);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(std::isfinite(r->gain_db));
    EXPECT_TRUE(std::isfinite(r->peak_db));
  }
}

}  // namespace
}  // namespace vesko
