// The mix callback: crossfader law, gains and levels, clamping, NaN samples,
// silent decks, device channel counts and blocks longer than the scratch.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/deck.hpp"
#include "engine/mix.hpp"
#include "support/deck_buffers.hpp"

namespace vesko {
namespace {

// Calls mix_output_callback directly on a plain vector, with no device or audio thread, and checks
// the samples it leaves there. Tracks are installed in decks, the controls are stored in the decks
// and the mixer, and a MixState ties these to a channel count and rate before the one callback. A
// table of cases covers the arithmetic with constant tracks, where one expected value fits the
// whole block. Separate tests cover the crossfader's residue, the channel layouts and a block
// larger than the scratch.
struct MixCase {
  std::string name;
  float a, b;  // every sample of deck A's and deck B's track
  bool a_playing, b_playing;
  float crossfader, gain_a, gain_b, level_a, level_b;
  float want;  // every output sample
  float tolerance;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in MixCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const MixCase& c, std::ostream* os) {
  *os << c.name;
}

class MixOutput : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixOutput, Block) {
  const MixCase& c = GetParam();
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  auto mixer = std::make_shared<Mixer>();
  // Much longer than the 8 frames rendered, so no case runs into the end of a track.
  install_deck_buffer(*a, test::constant_buffer(64, c.a));
  install_deck_buffer(*b, test::constant_buffer(64, c.b));
  a->playing.store(c.a_playing);
  b->playing.store(c.b_playing);
  a->level.store(c.level_a);
  b->level.store(c.level_b);
  mixer->crossfader.store(c.crossfader);
  mixer->gain_a.store(c.gain_a);
  mixer->gain_b.store(c.gain_b);

  MixState state(a, b, mixer, 2, 48000);
  // Eight stereo frames, prefilled with a value no case expects, so a sample the callback leaves
  // unwritten fails.
  std::vector<float> out(16, 9.0f);
  mix_output_callback(state, out);
  for (size_t i = 0; i < out.size(); ++i) {
    // A tolerance of 0 asks for exact equality; cases whose result carries sine or cosine rounding
    // give a small one instead.
    if (c.tolerance == 0) {
      EXPECT_EQ(out[i], c.want) << "sample " << i;
    } else {
      EXPECT_NEAR(out[i], c.want, c.tolerance) << "sample " << i;
    }
  }
}

const float kHalfPower = std::sqrt(0.5f);

// GainsAndLevelsMultiply works out as 0.25 * gain 2 * level 0.5 = 0.25, with deck B faded out. The
// clipping cases reach 2 * 2 * 0.7071, about 2.83, before the clamp. The infinity case keeps the
// crossfader at 0, where deck A's factor is 1, because infinity times 0 would be NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, MixOutput,
    ::testing::Values(
        MixCase{"CrossfaderZeroIsDeckAAlone", 0.5f, 0.25f, true, true, 0, 1, 1, 1, 1, 0.5f, 0},
        // sin(1.5707964) rounds to 1; cos of it is about -4.4e-8, not 0.
        MixCase{"CrossfaderOneIsDeckBAlone", 0.0f, 0.25f, true, true, 1, 1, 1, 1, 1, 0.25f, 0},
        MixCase{"CrossfaderMiddleIsMinusThreeDbEach", 0.5f, 0.25f, true, true, 0.5f, 1, 1, 1, 1,
                0.75f * kHalfPower, 1e-6f},
        MixCase{"GainsAndLevelsMultiply", 0.25f, 0.5f, true, true, 0, 2, 0, 0.5f, 1, 0.25f, 0},
        MixCase{"MixerGainOfZeroMutesDeckB", 0.25f, 0.5f, true, true, 1, 1, 0, 1, 1, 0.0f, 1e-7f},
        MixCase{"ClipsAtPlusOne", 1.0f, 1.0f, true, true, 0.5f, 2, 2, 1, 1, 1.0f, 0},
        MixCase{"ClipsAtMinusOne", -1.0f, -1.0f, true, true, 0.5f, 2, 2, 1, 1, -1.0f, 0},
        MixCase{"PausedDeckIsSilentWhateverItsGain", 0.9f, 0.25f, false, true, 0.5f, 2, 1, 1, 1,
                0.25f * kHalfPower, 1e-6f},
        // A NaN would come out of the clamp as -1, a full-scale click.
        MixCase{"NaNSampleIsMixedAsZero", std::numeric_limits<float>::quiet_NaN(), 0.0f, true, true,
                0.5f, 1, 1, 1, 1, 0.0f, 0},
        MixCase{"InfinityClipsLikeAnyLoudSample", std::numeric_limits<float>::infinity(), 0.0f,
                true, false, 0.0f, 1, 1, 1, 1, 1.0f, 0}),
    [](const auto& info) { return info.param.name; });

TEST(EngineMix, CrossfaderOneLeavesDeckAInaudibleButNotZeroed) {
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  auto mixer = std::make_shared<Mixer>();
  install_deck_buffer(*a, test::constant_buffer(64, 1.0f));
  a->playing.store(true);
  mixer->crossfader.store(1.0f);
  MixState state(a, b, mixer, 2, 48000);
  std::vector<float> out(8);
  mix_output_callback(state, out);
  // A full-scale sample times cos of the rounded half pi gives about -4.4e-8, between the two
  // bounds; a law that forced deck A to exactly 0 here would fail.
  EXPECT_LT(out[0], 0.0f);
  EXPECT_GT(out[0], -1e-7f);
}

// One deck rendered through a device of `channels` channels.
std::vector<float> mix_one_frame(unsigned channels) {
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  auto mixer = std::make_shared<Mixer>();
  install_deck_buffer(*a, test::ramp_buffer(8, 48000));
  a->playing.store(true);
  // Deck A's factor is cos(0) = 1, so its samples come through unchanged and can be compared
  // exactly.
  mixer->crossfader.store(0.0f);
  MixState state(a, b, mixer, channels, 48000);
  std::vector<float> out(channels, 9.0f);
  mix_output_callback(state, out);
  return out;
}

TEST(EngineMix, DeviceChannelCounts) {
  const float l = test::left_of(0), r = test::right_of(0);
  // Mono is the mean of left and right, not their sum or one side alone.
  EXPECT_EQ(mix_one_frame(1), std::vector<float>({(l + r) * 0.5f}));
  EXPECT_EQ(mix_one_frame(2), std::vector<float>({l, r}));
  // The extra channels must be written as zeros, since the block came in filled with 9.
  EXPECT_EQ(mix_one_frame(6), std::vector<float>({l, r, 0, 0, 0, 0}));
}

TEST(EngineMix, BlockBeyondTheScratchIsSilenceAfterIt) {
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  auto mixer = std::make_shared<Mixer>();
  install_deck_buffer(*a, test::constant_buffer(100000, 0.5f));
  a->playing.store(true);
  mixer->crossfader.store(0.0f);
  MixState state(a, b, mixer, 2, 48000);
  std::vector<float> out(kMixScratchSamples + 100, 9.0f);
  mix_output_callback(state, out);
  EXPECT_EQ(out[kMixScratchSamples - 1], 0.5f);
  for (size_t i = kMixScratchSamples; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // Two samples make a frame, so the track advances by the frames mixed; the 100 silent samples
  // after them use up none of it.
  EXPECT_EQ(a->position.load(), kMixScratchSamples / 2);
}

}  // namespace
}  // namespace vesko
