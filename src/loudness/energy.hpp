// Energy rating 1..10 from loudness, onset density and brightness.
#pragma once

#include <cstdint>
#include <span>

#include "lib/result.hpp"

namespace vesko {

// Names this rating's algorithm and thresholds: a new name whenever either
// changes, so that the library rates again the audio it could not rate.
inline constexpr const char* kEnergyVersion = "energy-1";

struct EnergyRating {
  double loudness_part = 0.0;    // overall RMS / 0.22, clamped to 0..1
  double onset_part = 0.0;       // onsets per second / 6, clamped to 0..1
  double brightness_part = 0.0;  // mean spectral centroid in Hz / 4000, clamped to 0..1
  uint8_t rating = 1;            // 1 + round(9 x mean of the three parts)
};

Result<EnergyRating> rate_energy(std::span<const int16_t> samples, uint32_t sample_rate);

}  // namespace vesko
