// Three-band waveforms of a deck's decoded track: an overview of at most 2000
// points and a detail view of 40 points a second, their stored blob form, and
// the command that hands the stored blobs to the page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

class Db;
class CommandTable;

// (low, mid, high) levels of one point, 0..255.
using BandLevels = std::array<uint8_t, 3>;

struct WaveformBands {
  std::vector<BandLevels> overview;
  std::vector<BandLevels> detail;
};

inline constexpr int64_t kDetailColumnsPerSec = 40;
inline constexpr uint8_t kWaveformBlobVersion = 1;

// `samples` interleaved stereo. Errors: "sample rate of zero",
// "only {} samples, need at least {} to compute a waveform".
Result<WaveformBands> compute_waveform(std::span<const float> samples, uint32_t sample_rate);

// The version byte 1, then each point's low, mid and high byte.
std::vector<uint8_t> encode_waveform_blob(std::span<const BandLevels> points);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encode_base64(std::span<const uint8_t> bytes);

struct WaveformView {
  std::string overview;  // base64 of the whole overview blob
  std::string detail;    // base64 of the whole detail blob
  int64_t detail_columns_per_sec = kDetailColumnsPerSec;
};
void write_json(JsonWriter& w, const WaveformView& v);

// Both stored blobs of a track, or none when its analysis row or either blob is
// missing or the query fails. Error: the poisoned-lock text.
Result<std::optional<WaveformView>> track_waveform(Db& db, int64_t track_id);

void register_waveform_commands(CommandTable& table);

}  // namespace vesko
