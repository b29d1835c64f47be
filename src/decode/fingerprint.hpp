// The audio fingerprint: a track's identity from its decoded mono samples.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesko {

// "pcm1:" and the lowercase hex SHA-256 of "vesko-studio-pcm-v1", the sample rate
// and the channel count (each u32 little-endian), then every sample (i16 LE).
std::string pcm_fingerprint(std::span<const int16_t> samples, uint32_t sample_rate,
                            uint64_t channels);

}  // namespace vesko
