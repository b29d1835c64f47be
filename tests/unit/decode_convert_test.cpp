// Sample conversions on synthetic blocks: exact mono 16-bit and stereo float values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decode/convert.hpp"
#include "lib/states.hpp"

namespace vesko {
namespace {

// Hand-written frames are turned into raw PCM bytes, converted, and compared with exact expected
// samples. Each row gives its frames as doubles; make_block writes them in the row's storage type,
// interleaved or one plane per channel, and returns a PcmBlock that only points into a Storage
// owned by the caller. The table test passes that block to append_mono and append_stereo, and a
// second test checks the frame limit of append_mono. The Storage must therefore outlive the block
// and stay unchanged while it is in use.
struct Case {
  std::string name;
  PcmFormat format;
  bool planar;
  uint32_t channels;
  std::vector<std::vector<double>> frames;  // per frame, per channel (written in the format's type)
  std::vector<int16_t> mono;
  std::vector<float> stereo;  // L, R per frame
};

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds the block's storage: interleaved in one plane, or one plane per channel.
struct Storage {
  std::vector<std::vector<unsigned char>> planes;
  std::vector<const void*> pointers;
};

// Appends the object bytes of v as a T, in the machine's own byte order. The cast must be in range
// for T; a double holds every 32-bit integer exactly, so those codes arrive unrounded.
template <class T>
void put(std::vector<unsigned char>& out, double v) {
  T t = static_cast<T>(v);
  const auto* p = reinterpret_cast<const unsigned char*>(&t);
  out.insert(out.end(), p, p + sizeof t);
}

// Formats share a storage type by width, and the 24-bit ones take a full 32-bit slot, so values
// for them must already be shifted up, as k24 does.
void put_sample(std::vector<unsigned char>& out, PcmFormat f, double v) {
  switch (f) {
    case PcmFormat::U8:
    case PcmFormat::S8:
      return put<uint8_t>(out, v);
    case PcmFormat::S16:
    case PcmFormat::U16:
      return put<int16_t>(out, v);
    case PcmFormat::S24:
    case PcmFormat::S32:
    case PcmFormat::U24:
    case PcmFormat::U32:
      return put<int32_t>(out, v);
    case PcmFormat::S64:
      return put<int64_t>(out, v);
    case PcmFormat::F32:
      return put<float>(out, v);
    case PcmFormat::F64:
      return put<double>(out, v);
  }
}

PcmBlock make_block(const Case& c, Storage& st) {
  st.planes.assign(c.planar ? c.channels : 1, {});
  for (const auto& frame : c.frames) {
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      put_sample(st.planes[c.planar ? ch : 0], c.format, frame[ch]);
    }
  }
  // Aligned copies, as a decoder's planes are.
  st.pointers.clear();
  // By reference, because the block must point at these buffers and not at copies. The resize
  // comes before data() since growing may move the bytes; the 16 added zero bytes are not samples,
  // as frames is counted from the case.
  for (auto& p : st.planes) {
    p.resize(p.size() + 16);
    st.pointers.push_back(p.data());
  }
  PcmBlock b;
  b.format = c.format;
  b.planar = c.planar;
  b.channels = c.channels;
  b.frames = c.frames.size();
  b.data = st.pointers.data();
  return b;
}

// Bitwise, so 0.0 and -0.0 differ and no rounding error is tolerated. NaN never equals itself and
// may have several bit patterns, so two NaNs count as a match.
bool same_float(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Multiplying by 256 shifts by 8 bits: -8388608 becomes -2147483648, exactly the lowest int32_t.
constexpr double k24(double v) {
  return v * 256;
}  // left-justified in 32 bits

TEST(SampleConversion, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Mono averages all channels, limits to [-1, 1], scales by 32767 and truncates toward zero: u8
  // 64 is -0.5, then -16383.5, then -16383. A NaN average gives 0. Stereo is not limited, so 1.5
  // and infinity pass through; it repeats a single channel and takes the first two of six.
  const std::vector<Case> cases = {
      {"u8 mono",
       PcmFormat::U8,
       false,
       1,
       {{0}, {128}, {255}, {64}, {200}},
       {-32767, 0, 32511, -16383, 18431},
       {-1.0f, -1.0f, 0.0f, 0.0f, 0.9921875f, 0.9921875f, -0.5f, -0.5f, 0.5625f, 0.5625f}},
      {"s16 stereo interleaved",
       PcmFormat::S16,
       false,
       2,
       {{32767, 32767}, {-32768, -32768}, {16384, -16384}, {1, 2}, {1000, 3000}},
       {32767, -32767, 0, 1, 2000},
       {1.0f, 1.0f, -32768.0f / 32767.0f, -32768.0f / 32767.0f, 16384.0f / 32767.0f,
        -16384.0f / 32767.0f, 1.0f / 32767.0f, 2.0f / 32767.0f, 1000.0f / 32767.0f,
        3000.0f / 32767.0f}},
      {"s16 stereo planar",
       PcmFormat::S16,
       true,
       2,
       {{-32768, -32768}, {1, 2}},
       {-32767, 1},
       {-32768.0f / 32767.0f, -32768.0f / 32767.0f, 1.0f / 32767.0f, 2.0f / 32767.0f}},
      {"s24 mono",
       PcmFormat::S24,
       false,
       1,
       {{k24(821529)}, {k24(4872340)}, {k24(-8388608)}, {k24(8388607)}},
       {3209, 19032, -32767, 32767},
       {821529.0f / 8388607.0f, 821529.0f / 8388607.0f, 4872340.0f / 8388607.0f,
        4872340.0f / 8388607.0f, -8388608.0f / 8388607.0f, -8388608.0f / 8388607.0f, 1.0f, 1.0f}},
      {"s32 stereo planar",
       PcmFormat::S32,
       true,
       2,
       {{-2147483648.0, -2147483648.0}, {2147483647, 2147483647}, {1 << 30, 123456789}},
       {-32767, 32767, 9133},
       {-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, 123456789.0f * 0x1p-31f}},
      {"f32 stereo",
       PcmFormat::F32,
       false,
       2,
       {{1.0, -1.0}, {0.25, 0.25}, {-0.25, -0.25}, {nan, 0.0}, {kInf, kInf}, {1.5, 1.5}},
       {0, 8191, -8191, 0, 32767, 32767},
       {1.0f, -1.0f, 0.25f, 0.25f, -0.25f, -0.25f, kNan, 0.0f, kInf, kInf, 1.5f, 1.5f}},
      {"f64 mono planar",
       PcmFormat::F64,
       true,
       1,
       {{0.5}, {-0.75}, {0.3}, {1e-10}},
       {16383, -24575, 9830, 0},
       {0.5f, 0.5f, -0.75f, -0.75f, 0.3f, 0.3f, 1e-10f, 1e-10f}},
      {"s16 six channels planar",
       PcmFormat::S16,
       true,
       6,
       {{32767, 32767, 32767, 32767, 32767, -32768}, {100, -100, 0, 0, 0, 0}},
       {21844, 0},
       {1.0f, 1.0f, 100.0f / 32767.0f, -100.0f / 32767.0f}},
      {"f32 six channels interleaved",
       PcmFormat::F32,
       false,
       6,
       {{0.6, 0.6, 0.6, 0.6, 0.6, 0.6}, {0.1, 0.2, 0.3, -0.4, 0.5, 0.9}},
       {19660, 8737},
       {0.6f, 0.6f, 0.1f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage st;
    const PcmBlock block = make_block(c, st);

    std::vector<int16_t> mono = {7};  // appended after what is there
    append_mono(block, block.frames, mono);
    // The extra one is the 7 placed there beforehand, which must survive.
    ASSERT_EQ(mono.size(), c.mono.size() + 1);
    EXPECT_EQ(mono[0], 7);
    EXPECT_EQ(std::vector<int16_t>(mono.begin() + 1, mono.end()), c.mono);

    std::vector<float> stereo;
    append_stereo(block, stereo);
    // Stops here on a size mismatch, since the loop below indexes both vectors.
    ASSERT_EQ(stereo.size(), c.stereo.size());
    for (size_t i = 0; i < stereo.size(); ++i) {
      EXPECT_TRUE(same_float(stereo[i], c.stereo[i]))
          << "sample " << i << ": " << stereo[i] << " != " << c.stereo[i];
    }
  }
}

TEST(SampleConversion, MonoTakesOnlyTheFramesAsked) {
  // Both channels are equal, so each frame's average is the value itself and shows which frames
  // were taken.
  const Case c{"s16", PcmFormat::S16, false, 2, {{100, 100}, {200, 200}, {300, 300}}, {}, {}};
  Storage st;
  const PcmBlock block = make_block(c, st);
  std::vector<int16_t> mono;
  append_mono(block, 2, mono);
  EXPECT_EQ(mono, (std::vector<int16_t>{100, 200}));
  append_mono(block, 10, mono);  // never past the block
  // Two from the first call plus all three of the block: asking for 10 is cut to 3, and each call
  // starts again at the block's first frame.
  EXPECT_EQ(mono.size(), 5u);
}

}  // namespace
}  // namespace vesko
