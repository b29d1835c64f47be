// Tempo of mono PCM from the autocorrelation of its onset envelope.
#pragma once

#include <cstdint>
#include <span>

#include "lib/result.hpp"

namespace vesko {

// Names this estimator's algorithm and thresholds: a new name whenever either
// changes, so that the library analyses again the audio it found no tempo in.
inline constexpr const char* kTempoVersion = "tempo-1";

struct TempoEstimate {
  double bpm = 0.0;         // unrounded, never folded into another octave
  double confidence = 0.0;  // winning lag's height above the others, in deviations
};

Result<TempoEstimate> estimate_tempo(std::span<const int16_t> samples, uint32_t sample_rate);

}  // namespace vesko
