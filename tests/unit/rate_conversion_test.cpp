// A track whose sample rate is not the output's, rendered through the deck
// engine: transparent (the tone's level kept, every image and alias far below
// it), at its own speed and pitch, on an output whose rate changes under it,
// safe at both ends of the track; and a track at the output's rate rendered
// exactly as frame-for-frame playback and the linear step always have.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/deck.hpp"
#include "support/converted_tone.hpp"
#include "support/deck_buffers.hpp"
#include "support/tone_frequency.hpp"

namespace vesko {
namespace {

struct ToneCase {
  uint32_t track_rate;
  uint32_t output_rate;
  float rate;
  double tone_hz;
  bool level_kept;  // within 0.1 dB of the track's
};

void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << c.tone_hz << " Hz, " << c.track_rate << " -> " << c.output_rate << " at " << c.rate;
}

class ConvertedTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ConvertedTone, KeepsItsLevelAndNoImageIsHeard) {
  const ToneCase& c = GetParam();
  const test::ToneFigures f = test::converted_tone(c.track_rate, c.output_rate, c.tone_hz, c.rate);
  if (c.level_kept) {
    EXPECT_NEAR(f.level_db, 0.0, 0.1);
  }
  // A tone in the kernel's transition band is softer, never gone.
  EXPECT_GT(f.level_db, -3.0);
  EXPECT_LT(f.worst_db, -90.0) << "at " << f.worst_hz << " Hz";
}

std::vector<ToneCase> tone_cases() {
  std::vector<ToneCase> cases;
  // A CD rip on the usual desktop output, 20 Hz to 20 kHz.
  for (double hz : {20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 17000.0, 17500.0, 18000.0}) {
    cases.push_back({44100, 48000, 1.0f, hz, true});
  }
  for (double hz : {18500.0, 19000.0, 19500.0, 20000.0}) {
    cases.push_back({44100, 48000, 1.0f, hz, false});
  }
  // The other ways round: hi-res and 48 kHz tracks on slower outputs, and a
  // tempo change on top of the conversion.
  for (double hz : {1024.0, 18000.0}) {
    cases.push_back({96000, 48000, 1.0f, hz, true});
    cases.push_back({96000, 44100, 1.0f, hz, true});
    cases.push_back({48000, 44100, 1.0f, hz, true});
    cases.push_back({44100, 48000, 1.0625f, hz, true});
    cases.push_back({44100, 48000, 0.9375f, hz, true});
  }
  cases.push_back({96000, 48000, 1.0f, 20000.0, false});
  cases.push_back({96000, 48000, 2.0f, 5000.0, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tones, ConvertedTone, ::testing::ValuesIn(tone_cases()));

// The left channel of `seconds` of output in 10 ms blocks.
std::vector<float> play(Deck& deck, uint32_t output_rate, double seconds) {
  const size_t block = output_rate / 100;
  std::vector<float> out(2 * block), left;
  for (size_t done = 0; done < static_cast<size_t>(seconds * output_rate); done += block) {
    render_deck(deck, out, 2, output_rate);
    for (size_t i = 0; i < block; ++i) left.push_back(out[2 * i]);
  }
  return left;
}

// The stream reopened at another rate under a playing deck: the deck stays at
// its place in the track's time, and the next block on is at the right speed
// and pitch.
TEST(RateConversion, OutputRateChangingUnderAPlayingDeck) {
  DeckBuffer b;
  b.sample_rate = 44100;
  b.frames = 44100 * 10;
  b.samples.resize(b.frames * 2);
  for (uint64_t k = 0; k < b.frames; ++k) {
    b.samples[2 * k] = b.samples[2 * k + 1] =
        static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k) / 44100));
  }
  Deck deck;
  install_deck_buffer(deck, std::move(b));
  deck.playing.store(true);

  struct Leg {
    uint32_t output_rate;
    double seconds;
  };
  uint64_t expected = 0;
  for (const Leg& leg : {Leg{48000, 2.0}, Leg{44100, 2.0}, Leg{96000, 1.0}, Leg{48000, 1.0}}) {
    const std::vector<float> x = play(deck, leg.output_rate, leg.seconds);
    expected += static_cast<uint64_t>(leg.seconds * 44100);
    // One second of output is one second of the track, to a frame.
    EXPECT_NEAR(static_cast<double>(deck.position.load()), static_cast<double>(expected), 1.0)
        << leg.output_rate;
    EXPECT_NEAR(test::crossing_frequency(x, leg.output_rate), 1000.0, 0.1) << leg.output_rate;
  }
}

// Tracks of a few frames, and playheads at either end: every tap outside the
// track reads silence, the deck stops at the last frame, and the rest of the
// block is 0. Under the sanitizers a read past either end would fail the test.
TEST(RateConversion, EdgesOfTheTrackReadSilenceAndTheDeckStopsAtTheEnd) {
  struct EdgeCase {
    uint64_t frames;
    uint32_t track_rate;
    float rate;
    uint64_t start;
  };
  for (const EdgeCase& c :
       {EdgeCase{1, 44100, 1.0f, 0}, EdgeCase{3, 44100, 1.0f, 0}, EdgeCase{100, 44100, 1.0f, 90},
        EdgeCase{5, 96000, 1.0f, 0}, EdgeCase{1000, 96000, 2.0f, 990},
        EdgeCase{1000, 192000, 2.0f, 0}, EdgeCase{1000, 8000, 0.5f, 995}}) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.track_rate));
    Deck deck;
    install_deck_buffer(deck, test::constant_buffer(c.frames, 0.5f, c.track_rate));
    deck.rate.store(c.rate);
    deck.playing.store(true);
    set_playhead(deck, c.start);
    std::vector<float> out(2 * 4800, 9.0f);
    render_deck(deck, out, 2, 48000);
    EXPECT_EQ(deck.position.load(), c.frames);
    EXPECT_FALSE(deck.playing.load());
    EXPECT_GE(deck.fraction.load(), 0.0f);
    EXPECT_LT(deck.fraction.load(), 1.0f);
    size_t last_sound = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out[i])) << i;
      ASSERT_LT(std::fabs(out[i]), 1.0f) << i;
      if (out[i] != 0.0f) last_sound = i;
    }
    // Frames played, then silence for the rest of the block.
    const double played = static_cast<double>(c.frames - c.start) * 48000 / c.track_rate / c.rate;
    EXPECT_LE(static_cast<double>(last_sound / 2), played + 1);
  }
}

// Mono and multichannel outputs take the converted pair as they take any.
TEST(RateConversion, ChannelLayoutsOfAConvertedTrack) {
  auto first_frame = [](unsigned channels) {
    Deck deck;
    DeckBuffer b = test::constant_buffer(48000, 0.25f, 44100);
    for (uint64_t k = 0; k < b.frames; ++k) b.samples[2 * k + 1] = -0.5f;
    install_deck_buffer(deck, std::move(b));
    deck.playing.store(true);
    set_playhead(deck, 1000);
    std::vector<float> out(channels * 16, 9.0f);
    render_deck(deck, out, channels, 48000);
    return std::vector<float>(out.begin() + 8 * channels, out.begin() + 9 * channels);
  };
  const std::vector<float> stereo = first_frame(2);
  ASSERT_EQ(stereo.size(), 2u);
  EXPECT_NEAR(stereo[0], 0.25f, 1e-4f);
  EXPECT_NEAR(stereo[1], -0.5f, 1e-4f);
  EXPECT_EQ(first_frame(1), std::vector<float>({(stereo[0] + stereo[1]) * 0.5f}));
  EXPECT_EQ(first_frame(4), std::vector<float>({stereo[0], stereo[1], 0, 0}));
}

// What a deck at the output's rate has always played: each frame as it is at
// rate 1.0, and the linear step between frames at any other rate.
std::vector<float> frame_for_frame(const DeckBuffer& b, float rate, uint64_t& p, float& f,
                                   size_t frames) {
  std::vector<float> out(2 * frames, 0.0f);
  const uint64_t n = b.frames;
  const std::vector<float>& s = b.samples;
  for (size_t i = 0; i < frames && p < n; ++i) {
    if (rate == 1.0f) {
      out[2 * i] = s[2 * p];
      out[2 * i + 1] = s[2 * p + 1];
    } else {
      const uint64_t q = std::min(p + 1, n - 1);
      out[2 * i] = s[2 * q] * f + s[2 * p] * (1.0f - f);
      out[2 * i + 1] = s[2 * q + 1] * f + s[2 * p + 1] * (1.0f - f);
    }
    const float x = f + rate;
    const float t = std::floor(x);
    f = x - t;
    p += static_cast<uint64_t>(t);
  }
  return out;
}

TEST(RateConversion, TrackAtTheOutputsRatePlaysBitForBitAsBefore) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (uint32_t sample_rate : {44100u, 48000u, 96000u}) {
    for (float rate : {1.0f, 0.5f, 0.92f, 0.999f, 1.05f, 1.08f, 1.5f, 2.0f}) {
      SCOPED_TRACE(std::to_string(sample_rate) + " Hz at " + std::to_string(rate));
      DeckBuffer b;
      b.sample_rate = sample_rate;
      b.frames = 20000;
      b.samples.resize(b.frames * 2);
      for (float& v : b.samples) v = noise(rng);
      const DeckBuffer copy = b;
      Deck deck;
      install_deck_buffer(deck, std::move(b));
      deck.rate.store(rate);
      deck.playing.store(true);
      uint64_t p = 0;
      float f = 0.0f;
      // Blocks until the track has run out, so its end is covered too.
      for (int block = 0; block < 90; ++block) {
        std::vector<float> out(2 * 480, 9.0f);
        render_deck(deck, out, 2, sample_rate);
        const std::vector<float> want = frame_for_frame(copy, rate, p, f, 480);
        ASSERT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0)
            << "block " << block;
        ASSERT_EQ(deck.position.load(), std::min(p, copy.frames)) << "block " << block;
      }
      EXPECT_FALSE(deck.playing.load());
    }
  }
}

}  // namespace
}  // namespace vesko
