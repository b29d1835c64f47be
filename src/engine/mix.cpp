/*
 * Each output block takes two passes: both decks are rendered into their own scratch block, then
 * the pair is scaled and summed sample by sample. The gains, levels and crossfader are read once,
 * after the renders, so they hold for the whole block and a change is heard from a later one.
 */
#include "engine/mix.hpp"

#include <algorithm>
#include <cmath>

#include "engine/deck.hpp"
#include "engine/sinc_kernel.hpp"

namespace vesko {

MixState::MixState(std::shared_ptr<Deck> a, std::shared_ptr<Deck> b, std::shared_ptr<Mixer> m,
                   unsigned channel_count, uint32_t sample_rate)
    : scratch_a(kMixScratchSamples, 0.0f),
      scratch_b(kMixScratchSamples, 0.0f),
      deck_a(std::move(a)),
      deck_b(std::move(b)),
      mixer(std::move(m)),
      channels(channel_count),
      output_rate(sample_rate) {
  // The interpolator's table is built here, never on the callback.
  (void)SincKernel::get();
}

void mix_output_callback(MixState& state, std::span<float> out) {
  // A request for 70000 samples renders 65536 and zeroes the other 4464.
  const size_t n = std::min({out.size(), state.scratch_a.size(), state.scratch_b.size()});
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
  float* a = state.scratch_a.data();
  float* b = state.scratch_b.data();
  const uint32_t rate = state.output_rate.load(std::memory_order_relaxed);
  render_deck(*state.deck_a, std::span<float>(a, n), state.channels, rate);
  render_deck(*state.deck_b, std::span<float>(b, n), state.channels, rate);

  const float crossfader = state.mixer->crossfader.load();
  const float gain_a = state.mixer->gain_a.load();
  const float gain_b = state.mixer->gain_b.load();
  const float level_a = state.deck_a->level.load();
  const float level_b = state.deck_b->level.load();
  // A quarter turn: 0 gives weights 1 and 0, while 0.5 gives about 0.707 each, whose squares sum
  // to 1.
  const float angle = 1.5707964f * crossfader;
  const float weight_a = std::cos(angle);
  const float weight_b = std::sin(angle);
  const float ga = level_a * (weight_a * gain_a);
  const float gb = level_b * (weight_b * gain_b);

  float* o = out.data();
  for (size_t i = 0; i < n; ++i) {
    float v = a[i] * ga + b[i] * gb;
    // A NaN sample would come out of the clamp as full scale: a click.
    v = v == v ? v : 0.0f;
    // Two full-scale decks at the centre can sum to 1.414, cut to 1.0 here.
    o[i] = std::min(1.0f, std::max(-1.0f, v));
  }
}

}  // namespace vesko
