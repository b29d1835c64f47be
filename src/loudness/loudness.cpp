#include "loudness/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "lib/analysis_math.hpp"
#include "lib/fft.hpp"

namespace vesko {

namespace {
constexpr size_t kN = 4096;
constexpr size_t kHop = 2048;
constexpr size_t kBins = kN / 2;
// A half-scale 1 kHz sine measures this many dB, so it needs no gain.
constexpr double kReferenceDb = 22.83;

// A-weighting of IEC 61672 as an amplitude factor, normalised to 1 at 1 kHz.
double a_weight_gain(double f) {
  const double f2 = f * f;
  const double p1 = 12194.0 * 12194.0;
  const double p2 = 107.7 * 107.7;
  const double p3 = 737.9 * 737.9;
  const double p4 = 20.6 * 20.6;
  const double r = p1 * f2 * f2 / ((f2 + p1) * std::sqrt((f2 + p2) * (f2 + p3)) * (f2 + p4));
  return std::pow(10.0, (20.0 * std::log10(r) + 2.0) / 20.0);
}
// One running sum over every bin of every frame, in order. Kept out of line so
// the sum stays in a register instead of living across the transform call.
[[gnu::noinline]] double add_weighted_power(double energy, const float* mag, const double* gain) {
  for (size_t k = 0; k < kBins; ++k) {
    const double weighted = static_cast<double>(mag[k]) * gain[k];
    energy += weighted * weighted;
  }
  return energy;
}
}  // namespace

Result<LoudnessMeasure> measure_loudness(std::span<const int16_t> samples, uint32_t sample_rate) {
  if (samples.size() < kN) return Err("too little audio for loudness analysis");

  std::vector<float> window(kN);
  fill_hann_window(window.data(), kN);
  std::vector<double> gain(kBins);
  for (size_t k = 0; k < kBins; ++k) {
    const double f = std::max(
        static_cast<double>(sample_rate) * static_cast<double>(k) / static_cast<double>(kN), 1.0);
    gain[k] = a_weight_gain(f);
  }

  Fft fft(kN);
  std::complex<float>* buf = fft.data();
  std::vector<float> mag(kBins);
  double energy = 0.0;
  double bin_count = 0.0;
  for (size_t start = 0; start + kN <= samples.size(); start += kHop) {
    const int16_t* x = samples.data() + start;
    fill_windowed<kN>(buf, x, window.data());
    fft.forward();
    bin_magnitudes<kBins>(buf, mag.data());
    energy = add_weighted_power(energy, mag.data(), gain.data());
    bin_count += static_cast<double>(kBins);
  }

  const double mean = energy / bin_count;
  if (mean == 0.0) return Err("silence has no meaningful loudness to measure");

  int peak = 0;
  for (int16_t x : samples) peak = std::max(peak, std::abs(static_cast<int>(x)));

  LoudnessMeasure out;
  out.gain_db = kReferenceDb - 20.0 * std::log10(std::sqrt(mean));
  out.peak_db = 20.0 * std::log10(static_cast<double>(peak) / 32768.0);
  return out;
}

}  // namespace vesko
