// Playback gain towards a common loudness (A-weighted spectral power) and sample peak.
#pragma once

#include <cstdint>
#include <span>

#include "lib/result.hpp"

namespace vesko {

// Names this measurement's algorithm and thresholds: a new name whenever either
// changes, so that the library measures again the audio it could not measure.
inline constexpr const char* kLoudnessVersion = "loudness-1";

struct LoudnessMeasure {
  double gain_db = 0.0;  // positive for quiet tracks, negative for loud ones
  double peak_db = 0.0;  // largest |sample| in dBFS (0 for -32768)
};

Result<LoudnessMeasure> measure_loudness(std::span<const int16_t> samples, uint32_t sample_rate);

}  // namespace vesko
