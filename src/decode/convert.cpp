/*
 * Converts decoded sample blocks to float and appends them to a caller's vector, either averaged
 * into 16-bit mono or as left/right float pairs. The two append functions first grow the vector,
 * then a switch on the block's format picks a converter, and a loop instantiated for that
 * converter writes straight into the new space. No state is kept between calls, so successive
 * blocks may differ in format and channel count.
 */
#include "decode/convert.hpp"

#include <algorithm>

namespace vesko {

namespace {

// One converter per format; each block picks one and runs a loop over its frames.
struct FromU8 {
  using T = uint8_t;
  float operator()(T x) const { return static_cast<float>(static_cast<int>(x) - 128) * 0.0078125f; }
};
struct FromS16 {
  using T = int16_t;
  float operator()(T x) const { return static_cast<float>(x) / 32767.0f; }
};
struct FromS24 {
  using T = int32_t;
  // The arithmetic shift drops the unused low byte and keeps the sign.
  float operator()(T x) const { return static_cast<float>(x >> 8) / 8388607.0f; }
};
struct FromS32 {
  using T = int32_t;
  float operator()(T x) const { return static_cast<float>(x) * 0x1p-31f; }
};
struct FromS64 {
  using T = int64_t;
  float operator()(T x) const { return static_cast<float>(static_cast<double>(x) * 0x1p-63); }
};
struct FromS8 {
  using T = uint8_t;
  // Samples arrive biased by 128, so 255 is 127 and gives 1.0, while 0 is -128 and gives about
  // -1.008.
  float operator()(T x) const { return static_cast<float>(static_cast<int>(x) - 128) / 127.0f; }
};
struct FromU16 {
  using T = int16_t;
  float operator()(T x) const { return static_cast<float>(x) * 0x1p-15f; }
};
struct FromU24 {
  using T = int32_t;
  float operator()(T x) const { return static_cast<float>(x >> 8) * 0x1p-23f; }
};
struct FromU32 {
  using T = int32_t;
  float operator()(T x) const {
    // Flipping the top bit undoes the 2^31 bias: INT32_MIN becomes 0 and gives -1.0, INT32_MAX
    // becomes 4294967295 and gives 1.0. The division is done in double because float can't hold
    // 32-bit values exactly.
    const uint32_t v = static_cast<uint32_t>(x) ^ 0x80000000u;
    return static_cast<float>(static_cast<double>(v) / 4294967295.0 * 2.0 - 1.0);
  }
};
struct FromF32 {
  using T = float;
  float operator()(T x) const { return x; }
};
struct FromF64 {
  using T = double;
  float operator()(T x) const { return static_cast<float>(x); }
};

inline int16_t mono_sample(float average) {
  float c = average < -1.0f ? -1.0f : (average > 1.0f ? 1.0f : average);
  // NaN fails both comparisons of the clamp and comes through unchanged; converting it to int
  // would be undefined.
  if (c != c) c = 0.0f;  // NaN
  return static_cast<int16_t>(static_cast<int>(c * 32767.0f));
}

// Needs at least one channel, frames no larger than b.frames, and room for that many samples at
// dst.
template <class Conv>
void mono_block(const PcmBlock& b, size_t frames, int16_t* dst) {
  using T = typename Conv::T;
  const Conv conv;
  const uint32_t nch = b.channels;
  const float n = static_cast<float>(nch);
  // Bounds the sums to a small stack array: 1200 frames run as chunks of 512, 512 and 176.
  constexpr size_t kChunk = 512;
  float acc[kChunk];
  for (size_t start = 0; start < frames; start += kChunk) {
    const size_t len = std::min(kChunk, frames - start);
    std::fill(acc, acc + len, 0.0f);
    // Channel by channel over a chunk of frames: each frame still sums its
    // channels in order, so the result is the same as frame by frame.
    for (uint32_t ch = 0; ch < nch; ++ch) {
      if (b.planar) {
        const T* p = static_cast<const T*>(b.data[ch]) + start;
        for (size_t k = 0; k < len; ++k) acc[k] += conv(p[k]);
      } else {
        // With two channels, channel 1 of the second chunk starts at sample 512 * 2 + 1 = 1025.
        const T* p = static_cast<const T*>(b.data[0]) + start * nch + ch;
        for (size_t k = 0; k < len; ++k) acc[k] += conv(p[k * nch]);
      }
    }
    for (size_t k = 0; k < len; ++k) dst[start + k] = mono_sample(acc[k] / n);
  }
}

template <class Conv>
void stereo_block(const PcmBlock& b, float* dst) {
  using T = typename Conv::T;
  const Conv conv;
  const uint32_t nch = b.channels;
  const T* left;
  const T* right;
  size_t stride;
  if (b.planar) {
    left = static_cast<const T*>(b.data[0]);
    right = static_cast<const T*>(b.data[nch >= 2 ? 1 : 0]);
    stride = 1;
  } else {
    left = static_cast<const T*>(b.data[0]);
    right = left + (nch >= 2 ? 1 : 0);
    // Stepping by the full channel count skips channels past the second: with six, frame 10 reads
    // samples 60 and 61 into dst[20] and dst[21].
    stride = nch;
  }
  for (size_t k = 0; k < b.frames; ++k) {
    dst[2 * k] = conv(left[k * stride]);
    dst[2 * k + 1] = conv(right[k * stride]);
  }
}

// Each PcmFormat needs a case here; without one nothing runs, and the appended samples stay the
// zeros that resize wrote.
template <template <class> class Op, class... A>
void by_format(PcmFormat f, A&&... a) {
  switch (f) {
    case PcmFormat::U8:
      return Op<FromU8>::run(a...);
    case PcmFormat::S16:
      return Op<FromS16>::run(a...);
    case PcmFormat::S24:
      return Op<FromS24>::run(a...);
    case PcmFormat::S32:
      return Op<FromS32>::run(a...);
    case PcmFormat::S64:
      return Op<FromS64>::run(a...);
    case PcmFormat::F32:
      return Op<FromF32>::run(a...);
    case PcmFormat::F64:
      return Op<FromF64>::run(a...);
    case PcmFormat::S8:
      return Op<FromS8>::run(a...);
    case PcmFormat::U16:
      return Op<FromU16>::run(a...);
    case PcmFormat::U24:
      return Op<FromU24>::run(a...);
    case PcmFormat::U32:
      return Op<FromU32>::run(a...);
  }
}

template <class Conv>
struct MonoOp {
  static void run(const PcmBlock& b, size_t frames, int16_t* dst) {
    mono_block<Conv>(b, frames, dst);
  }
};
template <class Conv>
struct StereoOp {
  static void run(const PcmBlock& b, float* dst) { stereo_block<Conv>(b, dst); }
};

}  // namespace

size_t pcm_sample_bytes(PcmFormat format) {
  switch (format) {
    case PcmFormat::U8:
    case PcmFormat::S8:
      return 1;
    case PcmFormat::S16:
    case PcmFormat::U16:
      return 2;
    case PcmFormat::S24:
    case PcmFormat::S32:
    case PcmFormat::U24:
    case PcmFormat::U32:
    case PcmFormat::F32:
      return 4;
    case PcmFormat::S64:
    case PcmFormat::F64:
      return 8;
  }
  return 0;
}

void append_mono(const PcmBlock& block, size_t frames, std::vector<int16_t>& out) {
  frames = std::min(frames, block.frames);
  // Also keeps mono_block from dividing by zero channels.
  if (frames == 0 || block.channels == 0) return;
  const size_t at = out.size();
  out.resize(at + frames);
  // data() must be taken after the resize, which may move the buffer.
  by_format<MonoOp>(block.format, block, frames, out.data() + at);
}

void append_stereo(const PcmBlock& block, std::vector<float>& out) {
  if (block.frames == 0 || block.channels == 0) return;
  const size_t at = out.size();
  out.resize(at + 2 * block.frames);
  by_format<StereoOp>(block.format, block, out.data() + at);
}

}  // namespace vesko
