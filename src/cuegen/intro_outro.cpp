/*
 * Reduces the samples to one RMS level per window and compares each with shares of the loudest, so
 * the positions don't depend on overall volume.
 */
#include "cuegen/intro_outro.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lib/analysis_math.hpp"

namespace vesko {

namespace {
constexpr double kWindowMs = 100.0;  // a window counts as 100 ms whatever its length
constexpr float kQuietShare = 0.08f;
constexpr float kLoudShare = 0.5f;
constexpr double kMinIntroMs = 1500.0;
constexpr double kMinOutroGapMs = 3000.0;
}  // namespace

IntroOutro generate_intro_outro(std::span<const int16_t> samples, uint32_t sample_rate) {
  IntroOutro out;
  if (samples.empty()) return out;

  // At 44100 Hz a window is 4410 samples. The minimum of 1 prevents a division by zero for rates
  // below 10, and the count rounds up to keep a shorter last window.
  const size_t w = std::max<size_t>(sample_rate / 10, 1);
  const size_t windows = (samples.size() + w - 1) / w;
  std::vector<float> env(windows);
  float peak = 0.0f;
  for (size_t k = 0; k < windows; ++k) {
    const auto win = samples.subspan(k * w, std::min(w, samples.size() - k * w));
    const double e = std::sqrt(sum_of_squares(win) / static_cast<double>(win.size()));
    env[k] = static_cast<float>(e);
    peak = std::max(peak, env[k]);
  }
  // Silence must leave here, since both searches for an audible window rely on a peak above the
  // threshold to stop.
  if (!(peak > 0.0f)) return out;

  const float quiet = kQuietShare * peak;
  const float loud = kLoudShare * peak;

  size_t first = 0;
  while (!(env[first] > quiet)) ++first;  // the peak window ends the search
  const double intro = static_cast<double>(first) * kWindowMs;
  if (intro >= kMinIntroMs) out.intro = intro;

  size_t last = windows - 1;
  while (!(env[last] > quiet)) --last;
  double candidate = 0.0;
  // With the last audible window at 99 and a loud one at 59, the candidate is 6000 ms; the gap of
  // 3900 ms is enough.
  for (size_t j = last; j-- > 0;) {
    if (env[j] > loud) {
      candidate = static_cast<double>(j + 1) * kWindowMs;
      break;
    }
  }
  if (static_cast<double>(last) * kWindowMs - candidate >= kMinOutroGapMs) out.outro = candidate;
  return out;
}

}  // namespace vesko
