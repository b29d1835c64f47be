// The band-limited interpolator that plays a track at its own speed on an
// output of another sample rate: a Kaiser-windowed sinc read at any fractional
// position of a decoded buffer. Built once, off the audio callback; reading it
// allocates nothing and takes no lock.
//
// The kernel's cutoff sits relative to the lower of the two rates' Nyquist
// frequencies: flat (within 1e-5) to 0.82 of it, at least 100 dB down from 1.09
// of it, so every image or alias of a tone up to 20 kHz in a 44.1 kHz track on
// a 48 kHz output stays more than 90 dB below the tone. When the playhead moves
// more than one track frame per output frame (a 96 kHz track, a high rate), the
// kernel is widened by that step, which lowers its cutoff to the output's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesko {

class SincKernel {
 public:
  // Half the kernel's width at a step of 1 or less, in track frames: it reads
  // 2 x kHalfWidth frames around the playhead.
  static constexpr int kHalfWidth = 24;
  static constexpr int kTaps = 2 * kHalfWidth;
  // Table positions per track frame; neighbouring positions are interpolated
  // linearly (an error below -120 dB).
  static constexpr int kPhases = 1024;
  // The widest the kernel is made: beyond a step of 8 it is not widened further.
  static constexpr double kMaxStretch = 8.0;

  // The one table, built on first use. Call it once off the callback (the mix
  // state does) so the callback never builds it.
  static const SincKernel& get();

  // The stereo pair at track position p + f (0 <= f < 1) of the interleaved
  // frames `s` (n of them; frames outside 0..n-1 count as silence), for a
  // playhead that moves `step` track frames per output frame.
  void at(const float* s, uint64_t n, uint64_t p, double f, double step, float& l, float& r) const;

 private:
  SincKernel();
  void narrow(const float* s, uint64_t n, uint64_t p, double f, float& l, float& r) const;
  void wide(const float* s, uint64_t n, uint64_t p, double f, double stretch, float& l,
            float& r) const;

  // rows_[phase * kTaps + k] = h(k + 1 - kHalfWidth - phase / kPhases), phase
  // 0..kPhases: the taps for a fraction between two phases, read contiguously.
  std::vector<float> rows_;
  // line_[i] = h(i / kPhases - kHalfWidth), i = 0..2 x kHalfWidth x kPhases:
  // the same kernel read at any position, for the widened kernel.
  std::vector<float> line_;
};

}  // namespace vesko
