/*
 * Estimates tempo from 16-bit samples by turning them into a curve of loudness rises, correlating
 * that curve with delayed copies of itself and picking the delay that matches best. The delay is
 * counted in hops, refined between its neighbours and then converted to beats per minute.
 * Confidence sets the winner against all the delays tried.
 */
#include "tempo/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "lib/analysis_math.hpp"

namespace vesko {

namespace {
constexpr size_t kFrame = 1024;
constexpr size_t kHop = 512;
constexpr size_t kMinSamples = 8192;
constexpr double kMinBpm = 70.0;
constexpr double kMaxBpm = 200.0;
constexpr double kCurvatureFloor = 1e-12;
constexpr double kSpreadFloor = 1e-9;
}  // namespace

Result<TempoEstimate> estimate_tempo(std::span<const int16_t> samples, uint32_t sample_rate) {
  if (samples.size() < kMinSamples) return Err("too little audio for tempo analysis");

  // Frame energies. A frame is two adjacent hop-long blocks, so each block's
  // whole-number square sum is taken once; 1024 squares always sum exactly.
  const size_t n = (samples.size() - kFrame) / kHop + 1;
  // The minimum of 8192 samples gives (8192 - 1024) / 512 + 1 = 15 frames, so n cannot underflow
  // here.
  std::vector<double> onset(n);
  {
    const int16_t* p = samples.data();
    uint64_t prev_block = block_sum_of_squares<kHop>(p);
    double prev_rms = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t next_block = block_sum_of_squares<kHop>(p + (k + 1) * kHop);
      const double sum = static_cast<double>(prev_block + next_block) * kSquareScale;
      const double rms = std::sqrt(sum / static_cast<double>(kFrame));
      // Falls in level count as zero, and the first frame has no predecessor to rise from.
      onset[k] = k == 0 ? 0.0 : std::max(0.0, rms - prev_rms);
      prev_rms = rms;
      prev_block = next_block;
    }
  }

  const double f = static_cast<double>(sample_rate) / static_cast<double>(kHop);
  const double m = 60.0 * f;
  // At 44100 Hz, m is about 5168, so the lags run from 26 (200 BPM) to 74 (70 BPM), cut to n - 1
  // for short audio.
  const double min_lag_d = std::round(m / kMaxBpm);
  const double max_lag_d = std::min(std::round(m / kMinBpm), static_cast<double>(n - 1));
  if (min_lag_d == 0.0 || max_lag_d <= min_lag_d) {
    return Err("sample too short for the configured BPM range");
  }
  // max_lag is at most n - 1, so both fit a size_t.
  const size_t min_lag = static_cast<size_t>(min_lag_d);
  const size_t max_lag = static_cast<size_t>(max_lag_d);

  double mean = 0.0;
  for (double v : onset) mean += v;
  mean /= static_cast<double>(n);
  for (double& v : onset) v -= mean;
  const std::vector<double>& c = onset;

  const size_t lags = max_lag - min_lag + 1;
  std::vector<double> r(lags);
  for (size_t i = 0; i < lags; ++i) {
    const size_t lag = min_lag + i;
    double sum = 0.0;
    for (size_t d = 0; d + lag < n; ++d) sum += c[d] * c[d + lag];
    // Longer lags have fewer products, so the sum is averaged over its n - lag pairs.
    r[i] = sum / static_cast<double>(n - lag);
  }

  // Strictly greater keeps the first of equal values: the faster tempo.
  size_t best = 0;
  double best_r = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < lags; ++i) {
    if (r[i] > best_r) {
      best_r = r[i];
      best = i;
    }
  }

  double lag = static_cast<double>(min_lag + best);
  // A winner at either end lacks a neighbour and stays a whole lag.
  if (best > 0 && best + 1 < lags) {
    const double y0 = r[best - 1];
    const double y1 = r[best];
    const double y2 = r[best + 1];
    const double curvature = y0 - 2.0 * y1 + y2;
    if (std::fabs(curvature) >= kCurvatureFloor) {
      // Vertex of the parabola through the three points: 1, 3, 2 give -0.5 / -3, a shift of about
      // 0.17 towards the higher neighbour.
      const double shift = std::clamp((y0 - y2) * 0.5 / curvature, -1.0, 1.0);
      lag += shift;
    }
  }

  TempoEstimate out;
  out.bpm = m / lag;

  double u = 0.0;
  for (double v : r) u += v;
  u /= static_cast<double>(lags);
  double var = 0.0;
  for (double v : r) var += (v - u) * (v - u);
  const double sd = std::sqrt(var / static_cast<double>(lags));
  out.confidence = sd > kSpreadFloor ? (r[best] - u) / sd : 0.0;
  return out;
}

}  // namespace vesko
