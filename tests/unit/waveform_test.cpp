// Waveform bands: point counts, errors, band routing, silence, blobs and base64.
#include "waveform/waveform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace vesko {
namespace {

// Returns interleaved samples, left then right, with the same value in both channels. The phase is
// computed afresh from the frame index, so rounding errors don't build up over long tones.
std::vector<float> stereo_tone(size_t frames, uint32_t rate, double freq, float amplitude) {
  std::vector<float> out(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    out[2 * i] = s;
    out[2 * i + 1] = s;
  }
  return out;
}

// One band at 255 in one point is enough. PointCounts expects this from a tone of amplitude 0.5,
// so 255 does not stand for an absolute sample level of 1.0.
bool has_full_scale(const std::vector<BandLevels>& points) {
  for (const auto& p : points) {
    for (uint8_t v : p) {
      if (v == 255) return true;
    }
  }
  return false;
}

// An empty vector passes as well, so the size checks in the silence test are what prove that there
// are points.
bool all_zero(const std::vector<BandLevels>& points) {
  for (const auto& p : points) {
    if (p != BandLevels{0, 0, 0}) return false;
  }
  return true;
}

TEST(Waveform, PointCounts) {
  struct Size {
    size_t frames;
    uint32_t rate;
    size_t overview;
    size_t detail;
  };
  // Short tracks get one overview point per whole 1024-sample frame: 480000 / 1024 = 468.75 gives
  // 468. Detail follows duration at 40 points per second: 10 s gives 400, and 2047 samples at
  // 44100 Hz come to 1.86, which gives 2.
  const std::vector<Size> sizes = {
      {1024, 44100, 1, 1},  // one analysis frame for every point
      {1024, 48000, 1, 1},
      {2047, 44100, 1, 2},  // the remainder past the last whole frame is ignored
      {480000, 48000, 468, 400},
      {16000, 8000, 15, 80},  // more detail points than frames: frames repeat
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.frames) + " frames at " + std::to_string(s.rate));
    auto w = compute_waveform(stereo_tone(s.frames, s.rate, 440, 0.5f), s.rate);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->overview.size(), s.overview);
    EXPECT_EQ(w->detail.size(), s.detail);
    EXPECT_TRUE(has_full_scale(w->overview));
    EXPECT_TRUE(has_full_scale(w->detail));
  }
}

TEST(Waveform, ThreeMinutesOfSilence) {
  // 7,938,000 samples per channel are 180 s at 44100 Hz. They hold 7751 whole frames, so the
  // overview stops at its limit of 2000, while detail has 180 * 40 = 7200 points. Each blob is one
  // byte plus three per point, hence 6001 and 21601.
  const std::vector<float> silence(2 * 7'938'000, 0.0f);
  auto w = compute_waveform(silence, 44100);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->overview.size(), 2000u);
  EXPECT_EQ(w->detail.size(), 7200u);
  EXPECT_TRUE(all_zero(w->overview));
  EXPECT_TRUE(all_zero(w->detail));
  EXPECT_EQ(encode_waveform_blob(w->overview).size(), 6001u);
  EXPECT_EQ(encode_waveform_blob(w->detail).size(), 21601u);
}

TEST(Waveform, NanSamplesCountAsSilence) {
  // Converting NaN to uint8_t is undefined in C++, so NaN has to be dealt with before levels
  // become bytes.
  const std::vector<float> nan(2 * 4096, std::numeric_limits<float>::quiet_NaN());
  auto w = compute_waveform(nan, 44100);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_TRUE(all_zero(w->overview));
  EXPECT_TRUE(all_zero(w->detail));
}

TEST(Waveform, Errors) {
  struct Case {
    size_t floats;
    uint32_t rate;
    std::string error;  // empty: succeeds
  };
  // Lengths are in floats but the messages count samples per channel, so 2047 floats report 1023.
  // A zero rate is reported ahead of a short input: 20 floats are too few as well, yet the error
  // names the rate.
  const std::vector<Case> cases = {
      {2 * 1023, 44100, "only 1023 samples, need at least 1024 to compute a waveform"},
      {2 * 1023 + 1, 44100, "only 1023 samples, need at least 1024 to compute a waveform"},
      {2 * 1024, 0, "sample rate of zero"},
      {20, 0, "sample rate of zero"},
      {0, 44100, "only 0 samples, need at least 1024 to compute a waveform"},
      {2 * 1024 + 1, 44100, ""},  // a trailing odd float is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.floats) + " floats at " + std::to_string(c.rate));
    const std::vector<float> samples(c.floats, 0.25f);
    auto w = compute_waveform(samples, c.rate);
    if (c.error.empty()) {
      ASSERT_TRUE(w.ok()) << w.error();
      EXPECT_EQ(w->overview.size(), 1u);
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error(), c.error);
    }
  }
}

TEST(Waveform, BandRouting) {
  struct Tone {
    double freq;
    // Used directly as an index into BandLevels, so it depends on the low, mid, high order.
    size_t band;  // 0 low, 1 mid, 2 high
  };
  for (const Tone& t : {Tone{100, 0}, Tone{1000, 1}, Tone{5000, 2}}) {
    SCOPED_TRACE(std::to_string(t.freq) + " Hz");
    auto w = compute_waveform(stereo_tone(2 * 44100, 44100, t.freq, 0.5f), 44100);
    ASSERT_TRUE(w.ok()) << w.error();
    for (const auto* points : {&w->overview, &w->detail}) {
      for (const BandLevels& p : *points) {
        // Every point is checked, including the first and last. The tone's own band may dip to 240
        // of 255, about 94%, and the other two may reach 15, about 6%.
        EXPECT_GE(p[t.band], 240);
        for (size_t b = 0; b < 3; ++b) {
          if (b != t.band) {
            EXPECT_LT(p[b], 16) << "band " << b;
          }
        }
      }
    }
  }
}

TEST(Waveform, BlobLayout) {
  const std::vector<BandLevels> points = {{1, 2, 3}, {255, 0, 128}};
  // A leading 1, then each point's three levels in order with no separators, so two points take 7
  // bytes. No points still give the leading byte, never an empty blob.
  EXPECT_EQ(encode_waveform_blob(points), (std::vector<uint8_t>{1, 1, 2, 3, 255, 0, 128}));
  EXPECT_EQ(encode_waveform_blob({}), (std::vector<uint8_t>{1}));
}

TEST(Waveform, Base64) {
  // Input lengths cover all three padding cases. FB EF BE splits into four groups of 62 and FF FF
  // FF into four of 63, which pins the standard "+" and "/" rather than the URL-safe "-" and "_".
  // The last case shows that zero bytes are encoded and don't end the input.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xFB, 0xEF, 0xBE}, "++++"},
      {{0xFF, 0xFF, 0xFF, 0x00}, "////AA=="},
      {{1, 0, 0, 0}, "AQAAAA=="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(encode_base64(bytes), text);
}

}  // namespace
}  // namespace vesko
