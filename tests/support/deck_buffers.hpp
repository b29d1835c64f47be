// Deck buffers made in tests: every frame's left and right sample tell the frame
// apart, so an output sample shows which frame (or mix of frames) it came from.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/states.hpp"

namespace vesko::test {

// Left of frame k is (k + 1) / 16 and right is -(k + 1) / 32: exact in float.
inline float left_of(uint64_t k) {
  return static_cast<float>(k + 1) / 16.0f;
}
inline float right_of(uint64_t k) {
  return -static_cast<float>(k + 1) / 32.0f;
}

inline DeckBuffer ramp_buffer(uint64_t frames, uint32_t rate = 44100) {
  DeckBuffer b;
  b.frames = frames;
  b.sample_rate = rate;
  b.samples.resize(frames * 2);
  for (uint64_t k = 0; k < frames; ++k) {
    b.samples[2 * k] = left_of(k);
    b.samples[2 * k + 1] = right_of(k);
  }
  return b;
}

// Every sample the same value.
inline DeckBuffer constant_buffer(uint64_t frames, float value, uint32_t rate = 48000) {
  DeckBuffer b;
  b.frames = frames;
  b.sample_rate = rate;
  b.samples.assign(frames * 2, value);
  return b;
}

}  // namespace vesko::test
