// Small numeric pieces shared by the PCM analysers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesko {

// Symmetric Hann window in 32-bit floats: w[i] = 0.5 - 0.5 cos(2 pi i / (n - 1)).
void fill_hann_window(float* w, size_t n);

// The sum of (x / 32768)^2 over the samples, equal to adding the squares one by
// one in 64-bit floats. The squares are multiples of 2^-30, so while the total
// stays below 2^23 every partial sum is exact and an integer sum gives the same
// value much faster; past that the sequential sum is taken as it is.
double sum_of_squares(std::span<const int16_t> samples);

// Whole-number sum of x^2 over the samples (exact for any span of int16 up to
// 2^33 samples).
inline uint64_t integer_sum_of_squares(const int16_t* p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = p[i];
    s += static_cast<uint32_t>(x * x);
  }
  return s;
}

// An integer sum of squares below this bound converts to the same double as
// the sequential sum of (x / 32768)^2.
inline constexpr uint64_t kExactSquareSumBound = uint64_t{1} << 53;
inline constexpr double kSquareScale = 1.0 / 1073741824.0;  // 2^-30 = 1 / 32768^2

}  // namespace vesko
