// A tone in a track of one sample rate rendered through the deck engine for an
// output of another, and what came out: the tone's level beside the track's,
// and the loudest other component anywhere in the output's band (an image or
// alias of the conversion) beside the tone.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/deck.hpp"
#include "lib/fft.hpp"
#include "lib/states.hpp"

namespace vesko::test {

struct ToneFigures {
  double level_db = 0;  // the tone out beside the tone in
  double worst_db = 0;  // the loudest other component beside the tone out
  double worst_hz = 0;  // where that component is
};

// A sine of `tone_hz` at half scale on both channels of a track of
// `track_rate`, played at `rate` for an output of `output_rate` in blocks of
// 10 ms. One second of the left channel, from 1 s in, is analysed: the tone
// comes out at tone_hz x rate, and a whole number of hertz there (with a rate
// that a float holds exactly) lands every component of the conversion on a bin
// of a one-second transform.
inline ToneFigures converted_tone(uint32_t track_rate, uint32_t output_rate, double tone_hz,
                                  float rate = 1.0f) {
  constexpr double kAmplitude = 0.5;
  DeckBuffer track;
  track.sample_rate = track_rate;
  // Two seconds of output and some to spare.
  track.frames = static_cast<uint64_t>(track_rate * (2.0 * rate + 0.5));
  track.samples.resize(track.frames * 2);
  for (uint64_t k = 0; k < track.frames; ++k) {
    const double phase = 2 * M_PI * tone_hz * static_cast<double>(k) / track_rate;
    track.samples[2 * k] = track.samples[2 * k + 1] =
        static_cast<float>(kAmplitude * std::sin(phase));
  }
  Deck deck;
  install_deck_buffer(deck, std::move(track));
  deck.rate.store(rate);
  deck.playing.store(true);

  const size_t n = output_rate;
  const size_t block = std::max<size_t>(1, output_rate / 100);
  std::vector<float> out(2 * block);
  std::vector<float> left;
  left.reserve(2 * n + block);
  while (left.size() < 2 * n) {
    render_deck(deck, out, 2, output_rate);
    for (size_t i = 0; i < block; ++i) left.push_back(out[2 * i]);
  }

  Fft fft(n);
  std::complex<float>* bins = fft.data();
  for (size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
    bins[i] = {static_cast<float>(left[n + i] * hann), 0.0f};
  }
  fft.forward();
  // A component on bin k of a Hann-windowed transform reads amplitude x n / 4 there.
  auto amplitude = [&](size_t k) { return 4.0 * std::abs(bins[k]) / static_cast<double>(n); };
  const double out_hz = tone_hz * rate;
  const auto tone_bin = static_cast<size_t>(std::lround(out_hz));
  const double tone = amplitude(tone_bin);
  ToneFigures f;
  f.level_db = 20 * std::log10(tone / kAmplitude);
  double worst = 0;
  for (size_t k = 0; k <= n / 2; ++k) {
    // The tone's own bin and the window's two neighbours of it on each side.
    if (k + 2 >= tone_bin && k <= tone_bin + 2) continue;
    if (amplitude(k) > worst) {
      worst = amplitude(k);
      f.worst_hz = static_cast<double>(k);
    }
  }
  f.worst_db = 20 * std::log10(std::max(worst, 1e-30) / tone);
  return f;
}

}  // namespace vesko::test
