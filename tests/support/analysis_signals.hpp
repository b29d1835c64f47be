// Test signals for the PCM analysers: tones, clicks and silence as mono int16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesko::test {

struct Tone {
  double hz;
  double amplitude;  // in sample units (32767 is full scale)
};

// Sum of sines, each starting at phase 0, rounded to int16 and clamped.
std::vector<int16_t> tones(const std::vector<Tone>& parts, uint32_t rate, size_t count);

inline std::vector<int16_t> sine(double hz, double amplitude, uint32_t rate, size_t count) {
  return tones({{hz, amplitude}}, rate, count);
}

// A short decaying 2 kHz burst at every beat, digital silence between; the first
// click starts at `first_click` samples.
std::vector<int16_t> click_track(double bpm, uint32_t rate, size_t count, size_t first_click = 0);

// Adds one click (the same burst) starting at sample `at`.
void add_click(std::vector<int16_t>& samples, uint32_t rate, size_t at);

}  // namespace vesko::test
