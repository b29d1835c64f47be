// Musical key of mono PCM from an averaged pitch-class profile.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/result.hpp"

namespace vesko {

// Names this detector's algorithm and thresholds (the correlation floor among
// them): a new name whenever either changes, so that the library analyses
// again the audio it found no key in.
inline constexpr const char* kKeyVersion = "key-1";

struct KeyEstimate {
  std::string key;          // note name, "m" appended for minor
  double confidence = 0.0;  // winning correlation's height above the 24, in deviations
};

Result<KeyEstimate> detect_key(std::span<const int16_t> samples, uint32_t sample_rate);

}  // namespace vesko
