// Short music-like test audio: a minor or major chord that the key detector can
// name, with a click on every beat for the tempo estimate. Header-only so that
// benchmarks can use it too.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vesko::test {

// `seconds` of mono audio at `rate`: the triad on `root_hz` (minor when asked)
// in two octaves, plus a decaying 2 kHz burst every beat at `bpm`.
inline std::vector<int16_t> chord_with_beat(double root_hz, bool minor, double bpm, uint32_t rate,
                                            double seconds) {
  const size_t count = static_cast<size_t>(seconds * rate);
  const double third = minor ? std::pow(2.0, 3.0 / 12) : std::pow(2.0, 4.0 / 12);
  const double fifth = std::pow(2.0, 7.0 / 12);
  const double freqs[] = {root_hz,     root_hz * third,     root_hz * fifth,
                          2 * root_hz, 2 * root_hz * third, 2 * root_hz * fifth};
  const double period = 60.0 / bpm;
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (double f : freqs) v += 2500.0 * std::sin(2.0 * std::numbers::pi * f * t);
    const double since_beat = std::fmod(t, period);
    v += 14000.0 * std::exp(-since_beat * 60.0) * std::sin(2.0 * std::numbers::pi * 2000.0 * t);
    out[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return out;
}

// The same mono samples on two equal channels.
inline std::vector<int16_t> to_stereo(const std::vector<int16_t>& mono) {
  std::vector<int16_t> out;
  out.reserve(2 * mono.size());
  for (int16_t s : mono) {
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

}  // namespace vesko::test
