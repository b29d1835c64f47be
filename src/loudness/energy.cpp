/*
 * Rates audio from 1 to 10 by averaging three parts, each clamped to 0..1: overall RMS, onsets per
 * second and mean spectral centroid. The first two work on the samples directly, the third on
 * half-overlapping windowed transforms. The length check in rate_energy has to come first, since
 * onset_rate subtracts a frame length from an unsigned size. Audio that is too short or has no
 * spectral energy gives an error instead of a rating.
 */
#include "loudness/energy.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lib/analysis_math.hpp"
#include "lib/fft.hpp"

namespace vesko {

namespace {
constexpr size_t kMinSamples = 4096;
constexpr size_t kFrame = 1024;
constexpr size_t kHop = 512;
constexpr size_t kN = 4096;
constexpr size_t kSpectralHop = 2048;
constexpr size_t kBins = kN / 2;
constexpr double kFullLoudnessRms = 0.22;
constexpr double kFullOnsetRate = 6.0;
constexpr double kFullCentroidHz = 4000.0;
constexpr double kRefractorySeconds = 0.08;
constexpr double kOnsetRise = 1.5;
constexpr double kOnsetRiseFloor = 1e-9;
constexpr double kOnsetLevel = 0.1;
constexpr double kMagnitudeFloor = 1e-9;

// Counts sharp rises in frame RMS and divides by the analysed time. It takes two passes because
// the level gate is relative to the peak, known only once all frames are measured. 4096 samples
// give (4096 - 1024) / 512 + 1 = 7 frames.
double onset_rate(std::span<const int16_t> samples, uint32_t sample_rate) {
  // Frames as in the tempo analysis: two adjacent hop-long blocks each.
  const size_t frames = (samples.size() - kFrame) / kHop + 1;
  std::vector<double> rms(frames);
  const int16_t* p = samples.data();
  uint64_t prev_block = block_sum_of_squares<kHop>(p);
  double peak = 0.0;
  for (size_t j = 0; j < frames; ++j) {
    const uint64_t next_block = block_sum_of_squares<kHop>(p + (j + 1) * kHop);
    const double sum = static_cast<double>(prev_block + next_block) * kSquareScale;
    rms[j] = std::sqrt(sum / static_cast<double>(kFrame));
    peak = std::max(peak, rms[j]);
    prev_block = next_block;
  }
  if (peak <= 0.0) return 0.0;

  const double fps = static_cast<double>(sample_rate) / static_cast<double>(kHop);
  // At 44100 Hz there are about 86.1 frames a second, so 0.08 s is 6.9, rounded to 7: a rise 6
  // frames after the last counted onset is dropped, one 7 frames after it counts.
  const double span = std::round(kRefractorySeconds * fps);
  size_t onsets = 0;
  bool counted_any = false;
  size_t last = 0;
  for (size_t j = 1; j < frames; ++j) {
    if (!(rms[j] > kOnsetLevel * peak && rms[j] > kOnsetRise * rms[j - 1] + kOnsetRiseFloor)) {
      continue;
    }
    // A suppressed candidate does not restart the span.
    if (counted_any && static_cast<double>(j - last) < span) continue;
    ++onsets;
    counted_any = true;
    last = j;
  }

  // Analysed time is whole frames of one hop each, not the exact sample count.
  // A zero rate has no frames per second, hence no positive time.
  if (!(fps > 0.0)) return 0.0;
  const double seconds = static_cast<double>(frames) / fps;
  return seconds > 0.0 ? static_cast<double>(onsets) / seconds : 0.0;
}
}  // namespace

Result<EnergyRating> rate_energy(std::span<const int16_t> samples, uint32_t sample_rate) {
  if (samples.size() < kMinSamples) return Err("too little audio for energy analysis");

  EnergyRating out;
  const double rms = std::sqrt(sum_of_squares(samples) / static_cast<double>(samples.size()));
  out.loudness_part = std::clamp(rms / kFullLoudnessRms, 0.0, 1.0);
  out.onset_part = std::clamp(onset_rate(samples, sample_rate) / kFullOnsetRate, 0.0, 1.0);

  std::vector<float> window(kN);
  fill_hann_window(window.data(), kN);
  std::vector<double> bin_hz(kBins);
  for (size_t m = 0; m < kBins; ++m) {
    bin_hz[m] = static_cast<double>(m) * static_cast<double>(sample_rate) / static_cast<double>(kN);
  }

  Fft fft(kN);
  std::complex<float>* buf = fft.data();
  std::vector<float> mag(kBins);
  double centroid_sum = 0.0;
  size_t counted = 0;
  for (size_t start = 0; start + kN <= samples.size(); start += kSpectralHop) {
    const int16_t* x = samples.data() + start;
    fill_windowed<kN>(buf, x, window.data());
    fft.forward();
    bin_magnitudes<kBins>(buf, mag.data());
    double weighted = 0.0;
    double total = 0.0;
    for (size_t m = 0; m < kBins; ++m) {
      weighted += bin_hz[m] * static_cast<double>(mag[m]);
      total += static_cast<double>(mag[m]);
    }
    // A silent frame has no centroid; leaving it out avoids 0 / 0 and keeps silence from pulling
    // the mean down.
    if (total > kMagnitudeFloor) {
      centroid_sum += weighted / total;
      ++counted;
    }
  }
  if (counted == 0) return Err("no complete FFT frames with energy in the decoded audio");

  const double centroid = centroid_sum / static_cast<double>(counted);
  out.brightness_part = std::clamp(centroid / kFullCentroidHz, 0.0, 1.0);

  // Parts of 0.5, 0.5 and 0.8 give 1.8 / 3 * 9 = 5.4, rounded to 5, so the rating is 6.
  const double mean9 = (out.loudness_part + out.onset_part + out.brightness_part) / 3.0 * 9.0;
  out.rating = static_cast<uint8_t>(1.0 + std::clamp(std::round(mean9), 0.0, 255.0));
  return out;
}

}  // namespace vesko
