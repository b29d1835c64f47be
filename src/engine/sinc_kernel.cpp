#include "engine/sinc_kernel.hpp"

#include <cmath>

namespace vesko {

namespace {

// Flat to 0.82 and at least 100 dB down from 1.09 of the lower Nyquist
// frequency: the cutoff halfway between, in cycles per frame at a step of 1.
constexpr double kCutoff = 0.5 * (0.82 + 1.09) / 2;
// The Kaiser window's shape for about 100 dB of stopband.
constexpr double kBeta = 10.0;

double kernel(double t) {
  const double w = SincKernel::kHalfWidth;
  if (t <= -w || t >= w) return 0.0;
  const double x = 2 * kCutoff * t;
  const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
  const double r = t / w;
  const double window =
      std::cyl_bessel_i(0.0, kBeta * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, kBeta);
  return 2 * kCutoff * sinc * window;
}

}  // namespace

SincKernel::SincKernel()
    : rows_(static_cast<size_t>(kPhases + 1) * kTaps),
      line_(static_cast<size_t>(kTaps) * kPhases + 1) {
  for (int phase = 0; phase <= kPhases; ++phase) {
    for (int k = 0; k < kTaps; ++k) {
      const double t = k + 1 - kHalfWidth - static_cast<double>(phase) / kPhases;
      rows_[static_cast<size_t>(phase) * kTaps + k] = static_cast<float>(kernel(t));
    }
  }
  for (size_t i = 0; i < line_.size(); ++i) {
    line_[i] = static_cast<float>(kernel(static_cast<double>(i) / kPhases - kHalfWidth));
  }
}

const SincKernel& SincKernel::get() {
  static const SincKernel table;
  return table;
}

void SincKernel::at(const float* s, uint64_t n, uint64_t p, double f, double step, float& l,
                    float& r) const {
  if (step <= 1.0) {
    narrow(s, n, p, f, l, r);
  } else {
    wide(s, n, p, f, step < kMaxStretch ? step : kMaxStretch, l, r);
  }
}

void SincKernel::narrow(const float* s, uint64_t n, uint64_t p, double f, float& l,
                        float& r) const {
  const double at = f * kPhases;
  int phase = static_cast<int>(at);
  if (phase >= kPhases) phase = kPhases - 1;  // f is below 1; never past the last row
  const float a = static_cast<float>(at - phase);
  const float* r0 = rows_.data() + static_cast<size_t>(phase) * kTaps;
  const float* r1 = r0 + kTaps;
  // Four partial sums a side keep the adds independent.
  float l4[4] = {0, 0, 0, 0}, r4[4] = {0, 0, 0, 0};
  constexpr uint64_t kBefore = kHalfWidth - 1;
  if (p >= kBefore && p + kHalfWidth < n) {
    const float* x = s + 2 * (p - kBefore);
    for (int k = 0; k < kTaps; k += 4) {
      for (int j = 0; j < 4; ++j) {
        const float c = r0[k + j] + a * (r1[k + j] - r0[k + j]);
        l4[j] += c * x[2 * (k + j)];
        r4[j] += c * x[2 * (k + j) + 1];
      }
    }
  } else {
    // Near either end of the track: frames outside it are silence.
    for (int k = 0; k < kTaps; ++k) {
      const int64_t frame = static_cast<int64_t>(p) - static_cast<int64_t>(kBefore) + k;
      if (frame < 0 || static_cast<uint64_t>(frame) >= n) continue;
      const float c = r0[k] + a * (r1[k] - r0[k]);
      l4[k & 3] += c * s[2 * frame];
      r4[k & 3] += c * s[2 * frame + 1];
    }
  }
  l = (l4[0] + l4[1]) + (l4[2] + l4[3]);
  r = (r4[0] + r4[1]) + (r4[2] + r4[3]);
}

void SincKernel::wide(const float* s, uint64_t n, uint64_t p, double f, double stretch, float& l,
                      float& r) const {
  // Frames d from the playhead's whole frame with |d - f| < kHalfWidth x stretch.
  const double reach = kHalfWidth * stretch;
  const int64_t first = static_cast<int64_t>(std::floor(f - reach)) + 1;
  const int64_t last = static_cast<int64_t>(std::ceil(f + reach)) - 1;
  const double per_frame = kPhases / stretch;
  const double start = ((static_cast<double>(first) - f) / stretch + kHalfWidth) * kPhases;
  const int64_t end = static_cast<int64_t>(line_.size()) - 1;
  double sl = 0, sr = 0;
  for (int64_t d = first; d <= last; ++d) {
    const int64_t frame = static_cast<int64_t>(p) + d;
    if (frame < 0 || static_cast<uint64_t>(frame) >= n) continue;
    const double pos = start + static_cast<double>(d - first) * per_frame;
    int64_t i = static_cast<int64_t>(pos);
    if (i < 0 || i >= end) continue;  // on the kernel's edge, where it is 0
    const float a = static_cast<float>(pos - static_cast<double>(i));
    const float c = line_[i] + a * (line_[i + 1] - line_[i]);
    sl += double{c} * s[2 * frame];
    sr += double{c} * s[2 * frame + 1];
  }
  l = static_cast<float>(sl / stretch);
  r = static_cast<float>(sr / stretch);
}

}  // namespace vesko
