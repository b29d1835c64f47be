/*
 * Estimates a key by folding the spectrum of half-overlapping windowed frames into twelve
 * pitch-class sums and correlating their average with 24 rotated major and minor profiles. The
 * window and the bin-to-pitch map are made once and reused for each frame. Too short input, a
 * near-empty chroma and a weak best match each end in an error instead of an estimate.
 */
#include "key/detect_key.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "lib/analysis_math.hpp"
#include "lib/fft.hpp"

namespace vesko {

namespace {
constexpr size_t kN = 8192;
constexpr size_t kHop = 4096;
constexpr size_t kBins = kN / 2;
constexpr float kLowHz = 55.0f;
constexpr float kHighHz = 2100.0f;
constexpr double kChromaFloor = 1e-9;
constexpr double kCorrelationFloor = 0.8;
constexpr double kDeviationFloor = 1e-12;
constexpr double kSpreadFloor = 1e-9;

// Krumhansl-Kessler profiles; entry j weighs the pitch class j semitones above the tonic.
constexpr std::array<double, 12> kMajor = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                           2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinor = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                           2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
constexpr std::array<const char*, 12> kNoteNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                    "F#", "G",  "G#", "A",  "A#", "B"};

// Correlation ignores the scale and offset of both inputs, so the chroma and the profiles need no
// common unit. A flat input has no deviation to divide by and scores 0.
double pearson(const std::array<double, 12>& a, const std::array<double, 12>& b) {
  double ma = 0.0;
  double mb = 0.0;
  for (size_t i = 0; i < 12; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= 12.0;
  mb /= 12.0;
  double sab = 0.0;
  double saa = 0.0;
  double sbb = 0.0;
  for (size_t i = 0; i < 12; ++i) {
    const double da = a[i] - ma;
    const double db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  const double denom = std::sqrt(saa * sbb);
  return denom < kDeviationFloor ? 0.0 : sab / denom;
}

std::string three_decimals(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return std::string(buf, res.ptr);
}
}  // namespace

Result<KeyEstimate> detect_key(std::span<const int16_t> samples, uint32_t sample_rate) {
  if (samples.size() < kN) return Err("too little audio for key analysis");

  std::vector<float> window(kN);
  fill_hann_window(window.data(), kN);

  // Bins outside 55..2100 Hz carry -1; the used ones form one contiguous run.
  std::vector<int> pitch_class(kBins, -1);
  size_t first_bin = kBins;
  size_t end_bin = 0;
  const float rate = static_cast<float>(sample_rate);
  for (size_t k = 0; k < kBins; ++k) {
    const float f = rate * static_cast<float>(k) / static_cast<float>(kN);
    if (f < kLowHz || f > kHighHz) continue;
    // 440 Hz gives note 69, and 69 % 12 = 9 is A in kNoteNames; 55 Hz gives 33, also 9.
    const float note = std::round(12.0f * std::log2(f / 440.0f) + 69.0f);
    const int pc = static_cast<int>(note) % 12;
    pitch_class[k] = pc < 0 ? pc + 12 : pc;
    if (first_bin == kBins) first_bin = k;
    end_bin = k + 1;
  }

  Fft fft(kN);
  std::complex<float>* buf = fft.data();
  std::array<double, 12> chroma{};
  size_t frames = 0;
  // A tail shorter than a whole frame is left out: 16000 samples give frames at 0 and 4096 only,
  // as 8192 + 8192 exceeds 16000.
  for (size_t start = 0; start + kN <= samples.size(); start += kHop) {
    const int16_t* x = samples.data() + start;
    fill_windowed<kN>(buf, x, window.data());
    fft.forward();
    for (size_t k = first_bin; k < end_bin; ++k) {
      const int pc = pitch_class[k];
      if (pc < 0) continue;
      const float re = buf[k].real();
      const float im = buf[k].imag();
      chroma[static_cast<size_t>(pc)] += std::sqrt(re * re + im * im);
    }
    ++frames;
  }
  // The length check at the top guarantees at least one frame, so this never divides by zero.
  for (double& v : chroma) v /= static_cast<double>(frames);

  bool tonal = false;
  for (double v : chroma) tonal = tonal || v >= kChromaFloor;
  if (!tonal) return Err("no tonal energy detected (silence or noise)");

  // C, Cm, C#, C#m, ... B, Bm; on equal correlations the later one wins.
  std::array<double, 24> corr{};
  size_t best = 0;
  for (size_t t = 0; t < 12; ++t) {
    for (size_t minor = 0; minor < 2; ++minor) {
      const std::array<double, 12>& profile = minor ? kMinor : kMajor;
      std::array<double, 12> tmpl{};
      // Rotation puts the tonic weight on pitch class t: for D, t = 2, profile[0] lands in slot 2
      // and profile[10] in slot 0.
      for (size_t j = 0; j < 12; ++j) tmpl[(t + j) % 12] = profile[j];
      const size_t idx = t * 2 + minor;
      corr[idx] = pearson(chroma, tmpl);
      if (corr[idx] >= corr[best]) best = idx;
    }
  }
  // Even indices are major and odd ones minor: best = 19 is 19 / 2 = 9 with remainder 1, hence Am.
  std::string key = std::string(kNoteNames[best / 2]) + (best % 2 ? "m" : "");

  if (corr[best] < kCorrelationFloor) {
    return Err("best key match (" + key + ") only correlates at " + three_decimals(corr[best]) +
               ", below the 0.8 floor — likely non-tonal audio");
  }

  double u = 0.0;
  for (double v : corr) u += v;
  u /= 24.0;
  double var = 0.0;
  for (double v : corr) var += (v - u) * (v - u);
  const double sd = std::sqrt(var / 24.0);

  KeyEstimate out;
  out.key = std::move(key);
  // With all correlations nearly equal the spread is close to 0, and confidence falls back to 0
  // instead of dividing by it.
  out.confidence = sd > kSpreadFloor ? (corr[best] - u) / sd : 0.0;
  return out;
}

}  // namespace vesko
