/*
 * Synthesises mono int16 signals with known content: tones are summed in floating point and
 * converted once per sample, while a click track starts as silence and gets one burst mixed in per
 * beat.
 */
#include "support/analysis_signals.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesko::test {

namespace {
int16_t to_sample(double v) {
  return static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
}
}  // namespace

std::vector<int16_t> tones(const std::vector<Tone>& parts, uint32_t rate, size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    double v = 0.0;
    const double t = static_cast<double>(i) / rate;
    for (const Tone& p : parts) v += p.amplitude * std::sin(2.0 * std::numbers::pi * p.hz * t);
    out[i] = to_sample(v);
  }
  return out;
}

void add_click(std::vector<int16_t>& samples, uint32_t rate, size_t at) {
  // At 44100 Hz this is 220 samples; a burst that runs past the end is cut off there.
  const size_t len = rate / 200;  // 5 ms
  for (size_t i = 0; i < len && at + i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double v = 30000.0 * std::exp(-t * 600.0) * std::sin(2.0 * std::numbers::pi * 2000.0 * t);
    samples[at + i] = to_sample(samples[at + i] + v);
  }
}

std::vector<int16_t> click_track(double bpm, uint32_t rate, size_t count, size_t first_click) {
  std::vector<int16_t> out(count);
  const double period = 60.0 * rate / bpm;
  for (size_t b = 0;; ++b) {
    // Each beat is rounded from its own multiple of the period, so errors don't build up: 128 bpm
    // at 44100 Hz has a period of 20671.875, and beat 2 lands on 41344.
    const size_t at = first_click + static_cast<size_t>(std::llround(b * period));
    if (at >= count) break;
    add_click(out, rate, at);
  }
  return out;
}

}  // namespace vesko::test
