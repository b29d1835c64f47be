/*
 * Builds the analysis window and sums squared samples, adding in whole numbers first and turning
 * to a floating-point loop only for very large totals.
 */
#include "lib/analysis_math.hpp"

#include <numbers>

namespace vesko {

void fill_hann_window(float* w, size_t n) {
  if (n == 1) {
    w[0] = 0.0f;  // (n - 1) would be 0: a one-point window is its own end
    return;
  }
  const float denom = static_cast<float>(n - 1);
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  for (size_t i = 0; i < n; ++i) {
    w[i] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(i) / denom);
  }
}

uint64_t integer_sum_of_squares(const int16_t* p, size_t n) {
  constexpr size_t kBlock = 512;
  uint64_t s = 0;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) s += block_sum_of_squares<kBlock>(p + i);
  for (; i < n; ++i) {
    const int32_t x = p[i];
    // The largest square is 32768 x 32768 = 2^30, which int32_t still holds.
    s += static_cast<uint32_t>(x * x);
  }
  return s;
}

double sum_of_squares(std::span<const int16_t> samples) {
  constexpr uint64_t kExactBound = uint64_t{1} << 53;
  const uint64_t s = integer_sum_of_squares(samples.data(), samples.size());
  // Samples of -32768 add 2^30 each, so 2^23 of them reach the bound and take the slower loop.
  if (s < kExactBound) return static_cast<double>(s) * kSquareScale;
  double sum = 0.0;
  for (int16_t x : samples) {
    const double v = static_cast<double>(x) / 32768.0;
    sum += v * v;
  }
  return sum;
}

}  // namespace vesko
