// Decoding audio files: mono 16-bit for the analysers, whole-file stereo float
// for the decks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "lib/states.hpp"

namespace vesko {

struct DecodedAudio {
  std::vector<int16_t> samples;  // one mono sample per frame
  uint64_t channels = 0;         // the source's declared channel count (2 when none)
  uint32_t sample_rate = 0;      // the file's own rate; nothing is resampled
  // A read or decode error ended the audio before its end or the limit: what
  // came before is answered, but it is not the whole of the file's audio.
  bool cut_short = false;
};

// Decodes at most `max_seconds` x the sample rate frames, averaging the channels.
// Errors: "open: {}", "probe: {}", "no audio track", "unknown sample rate",
// "codec: {}", "read: {}", "decode: {}", "only {} frames decoded (need >= {})".
Result<DecodedAudio> decode_to_mono_pcm(const std::filesystem::path& path, uint64_t max_seconds);

// The decks' decoder: the whole file (up to the first packet boundary at or after
// one hour) as interleaved stereo. Errors as above, but a read or decode failure
// ends quietly once a frame exists, and an empty result is "no audio decoded".
Result<DeckBuffer> decode_to_stereo(const std::filesystem::path& path);

inline constexpr uint64_t kDeckDecodeSeconds = 3600;

// Names this decoding and the FFmpeg libraries it runs on: audio that could not
// be decoded is tried again once either changes. Bump the number whenever our
// own part of the decoding changes what it accepts.
std::string decoder_version();

// A decode whose buffer can't be had fails with this text.
inline std::string decode_out_of_memory_text(uint64_t frames) {
  return "decode: not enough memory for " + std::to_string(frames) + " frames of audio";
}

}  // namespace vesko
