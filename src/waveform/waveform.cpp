/*
 * Turns interleaved stereo floats into low, mid and high levels for drawing, and packs such levels
 * into a blob and base64 text. Samples are folded to 16-bit mono, cut into whole 1024-sample
 * frames, and each frame's spectrum is summed into three bands. Both views are then resampled from
 * those same frame sums, but each is scaled to its own peak, so equal bytes in the two need not
 * mean equal strength.
 */
#include "waveform/waveform.hpp"

#include <algorithm>
#include <cmath>

#include "lib/analysis_math.hpp"
#include "lib/fft.hpp"

namespace vesko {

namespace {

constexpr size_t kFrame = 1024;
constexpr size_t kOverviewPoints = 2000;

using BandSums = std::array<float, 3>;

// Clamping first keeps the product within ±32767, which fits int16_t; the cast then truncates
// toward zero. NaN fails both clamp comparisons, so it needs its own test.
int16_t mono_sample(float left, float right) {
  float m = (left + right) * 0.5f;
  m = m < -1.0f ? -1.0f : (m > 1.0f ? 1.0f : m);
  if (m != m) m = 0.0f;  // NaN never reaches the integer conversion
  return static_cast<int16_t>(static_cast<int>(m * 32767.0f));
}

size_t round_half_away(float v) {
  return static_cast<size_t>(std::round(v));
}

// Per-band maxima of P points spread evenly over the frames.
std::vector<BandSums> bucket(const std::vector<BandSums>& frames, uint64_t points) {
  const uint64_t f = frames.size();
  std::vector<BandSums> out(static_cast<size_t>(points), BandSums{0.0f, 0.0f, 0.0f});
  for (uint64_t i = 0; i < points; ++i) {
    // The 128-bit product cannot overflow. Each range starts where the previous one's `next` fell,
    // so 5 frames into 2 points gives [0,2) and [2,5).
    const auto a = static_cast<uint64_t>(static_cast<unsigned __int128>(f) * i / points);
    const auto next = static_cast<uint64_t>(static_cast<unsigned __int128>(f) * (i + 1) / points);
    // With fewer frames than points a range could be empty, so it takes at least one frame and
    // frames repeat: 2 frames into 4 points start at 0, 0, 1, 1.
    const uint64_t b = std::min(f, std::max(next, a + 1));
    BandSums& p = out[static_cast<size_t>(i)];
    for (uint64_t k = a; k < b; ++k) {
      for (size_t band = 0; band < 3; ++band) p[band] = std::max(p[band], frames[k][band]);
    }
  }
  return out;
}

// One peak serves all three bands, which keeps their relative heights: with a peak of 8, a sum of
// 2 becomes 64.
std::vector<BandLevels> scale(const std::vector<BandSums>& points) {
  float top = 0.0f;
  for (const BandSums& p : points) {
    for (float v : p) top = std::max(top, v);
  }
  std::vector<BandLevels> out(points.size(), BandLevels{0, 0, 0});
  // Silence has no peak to divide by and stays all zeros.
  if (!(top > 0.0f)) return out;
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t band = 0; band < 3; ++band) {
      float r = points[i][band] / top;
      r = r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);
      out[i][band] = static_cast<uint8_t>(std::round(r * 255.0f));
    }
  }
  return out;
}

}  // namespace

Result<WaveformBands> compute_waveform(std::span<const float> samples, uint32_t sample_rate) {
  const size_t n = samples.size() / 2;  // a trailing odd float is ignored
  if (sample_rate == 0) return Err("sample rate of zero");
  // From here on there is at least one whole frame, so `bucket` never gets an empty list.
  if (n < kFrame) {
    return Err("only " + std::to_string(n) + " samples, need at least " + std::to_string(kFrame) +
               " to compute a waveform");
  }
  std::vector<int16_t> mono(n);
  for (size_t i = 0; i < n; ++i) mono[i] = mono_sample(samples[2 * i], samples[2 * i + 1]);

  std::array<float, kFrame> window;
  fill_hann_window(window.data(), kFrame);
  const float bin_hz = static_cast<float>(sample_rate) / 1024.0f;
  const size_t half = kFrame / 2;
  // At 44100 Hz a bin is about 43.07 Hz wide, so low_end is 5 and mid_end 46: bins 1..4, 5..45 and
  // 46..511. The clamps keep low_end <= mid_end <= half, so bands never overlap or read past
  // `mag`.
  const size_t low_end = std::min(half, std::max<size_t>(1, round_half_away(200.0f / bin_hz)));
  const size_t mid_end =
      std::min(half, std::max({low_end, size_t{2}, round_half_away(2000.0f / bin_hz)}));

  // Samples after the last whole frame are dropped: 2500 give 2 frames.
  const size_t frame_count = n / kFrame;
  std::vector<BandSums> sums(frame_count);
  Fft fft(kFrame);
  std::array<float, kFrame / 2> mag;
  for (size_t k = 0; k < frame_count; ++k) {
    fill_windowed<kFrame>(fft.data(), mono.data() + k * kFrame, window.data());
    fft.forward();
    bin_magnitudes<kFrame / 2>(fft.data(), mag.data());
    // Each band adds its bins in ascending order, bins 1..511 only.
    BandSums s{0.0f, 0.0f, 0.0f};
    for (size_t j = 1; j < low_end; ++j) s[0] += mag[j];
    for (size_t j = std::max<size_t>(1, low_end); j < mid_end; ++j) s[1] += mag[j];
    for (size_t j = std::max<size_t>(1, mid_end); j < half; ++j) s[2] += mag[j];
    sums[k] = s;
  }

  const double detail_points = std::round(static_cast<double>(n) / sample_rate * 40.0);
  // A very short track can round to zero points; it still gets one.
  const uint64_t detail = std::max<uint64_t>(1, static_cast<uint64_t>(detail_points));
  const uint64_t overview = std::min<uint64_t>(frame_count, kOverviewPoints);
  WaveformBands out;
  out.overview = scale(bucket(sums, overview));
  out.detail = scale(bucket(sums, detail));
  return out;
}

std::vector<uint8_t> encode_waveform_blob(std::span<const BandLevels> points) {
  std::vector<uint8_t> blob;
  blob.reserve(1 + 3 * points.size());
  blob.push_back(kWaveformBlobVersion);
  for (const BandLevels& p : points) blob.insert(blob.end(), p.begin(), p.end());
  return blob;
}

std::string encode_base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent low bytes stay zero and padding marks them: a lone byte 1 becomes "AQ==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace vesko
