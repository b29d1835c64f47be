// The audio output's data callback: renders both decks and mixes them through
// the mixer's gains and equal-power crossfader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/states.hpp"

namespace vesko {

inline constexpr size_t kMixScratchSamples = 65536;

// What the data callback owns: one scratch block per deck, made once before the
// stream is built, and the shared handles it renders from.
struct MixState {
  MixState(std::shared_ptr<Deck> a, std::shared_ptr<Deck> b, std::shared_ptr<Mixer> m,
           unsigned channel_count, uint32_t sample_rate);
  std::vector<float> scratch_a;
  std::vector<float> scratch_b;
  std::shared_ptr<Deck> deck_a;
  std::shared_ptr<Deck> deck_b;
  std::shared_ptr<Mixer> mixer;
  unsigned channels;
  // The stream's frames per second, read once per block: each deck's track is
  // played at its own speed on it. Set again when the layer opened the stream
  // at another rate than asked.
  std::atomic<uint32_t> output_rate;
};

// Fills `out` completely: both decks through their level and mixer gain, the
// crossfader's equal-power weights, clamped to -1..1 (a NaN sum is mixed as 0).
// Samples past the scratch length are silence. Real-time safe.
void mix_output_callback(MixState& state, std::span<float> out);

}  // namespace vesko
