// Small numeric pieces shared by the PCM analysers.
//
// The element-wise helpers take their length as a template argument and
// unaliased pointers, so the compiler can vectorise them at the default
// optimisation level; each element is still computed exactly as a plain scalar
// loop would compute it.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesko {

// Symmetric Hann window in 32-bit floats: w[i] = 0.5 - 0.5 cos(2 pi i / (n - 1)).
void fill_hann_window(float* w, size_t n);

// Fills a transform buffer with (x / 32768 x w[i], 0) for N samples, in 32-bit floats.
template <size_t N>
void fill_windowed(std::complex<float>* __restrict out, const int16_t* __restrict x,
                   const float* __restrict w) {
  float* o = reinterpret_cast<float*>(out);
  for (size_t i = 0; i < N; ++i) {
    o[2 * i] = static_cast<float>(x[i]) / 32768.0f * w[i];
    o[2 * i + 1] = 0.0f;
  }
}

// mag[k] = sqrt(re^2 + im^2) in 32-bit floats, for the first N bins.
template <size_t N>
void bin_magnitudes(const std::complex<float>* __restrict bins, float* __restrict mag) {
  const float* b = reinterpret_cast<const float*>(bins);
  for (size_t k = 0; k < N; ++k) {
    const float re = b[2 * k];
    const float im = b[2 * k + 1];
    mag[k] = std::sqrt(re * re + im * im);
  }
}

// Whole-number sum of x^2 over N samples.
template <size_t N>
uint64_t block_sum_of_squares(const int16_t* __restrict p) {
  uint64_t s = 0;
  for (size_t i = 0; i < N; ++i) {
    const int32_t x = p[i];
    s += static_cast<uint32_t>(x * x);
  }
  return s;
}

// Whole-number sum of x^2 over n samples (exact for up to 2^33 samples).
uint64_t integer_sum_of_squares(const int16_t* p, size_t n);

// The sum of (x / 32768)^2 over the samples, equal to adding the squares one by
// one in 64-bit floats. The squares are multiples of 2^-30, so while the total
// stays below 2^23 every partial sum is exact and an integer sum gives the same
// value much faster; past that the sequential sum is taken as it is.
double sum_of_squares(std::span<const int16_t> samples);

// An integer sum of squares times this is the sum of (x / 32768)^2; it is exact
// while the integer is below 2^53.
inline constexpr double kSquareScale = 1.0 / 1073741824.0;  // 2^-30 = 1 / 32768^2

}  // namespace vesko
