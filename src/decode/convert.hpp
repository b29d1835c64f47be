// Decoded sample blocks turned into the shapes the rest of the program uses:
// mono 16-bit for analysis, interleaved stereo 32-bit float for the decks.
// The scaling is ours (not libswresample's): stored fingerprints depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesko {

// The file's own sample format, and the type its samples arrive in. FFmpeg
// hands some formats over in one of its own by an exact shift; those name the
// file's format, so that the conversion is the one for the file's values.
enum class PcmFormat : uint8_t {
  U8,   // uint8_t
  S16,  // int16_t
  S24,  // int32_t holding a 24-bit value left-justified (the low 8 bits unused)
  S32,  // int32_t
  S64,  // int64_t
  F32,  // float
  F64,  // double
  S8,   // uint8_t holding v + 128
  U16,  // int16_t holding v - 32768
  U24,  // int32_t holding v - 2^23 left-justified (the low 8 bits unused)
  U32,  // int32_t holding v - 2^31
};

// Bytes of one sample as it arrives.
size_t pcm_sample_bytes(PcmFormat format);

// One decoded block, as a decoder hands it over.
struct PcmBlock {
  PcmFormat format = PcmFormat::S16;
  bool planar = false;
  uint32_t channels = 1;  // at least 1
  size_t frames = 0;
  const void* const* data = nullptr;  // planar: one plane per channel; interleaved: data[0]
  int64_t pts = -1;                   // the stream's time stamp of the first frame; -1: none
};

// Appends the first `frames` frames of the block (at most block.frames) as mono
// 16-bit samples: the channels' average, clamped to [-1, 1], times 32767,
// truncated toward zero. A NaN average gives 0.
void append_mono(const PcmBlock& block, size_t frames, std::vector<int16_t>& out);

// Appends every frame of the block as a left/right pair: channels 0 and 1, or the
// one channel twice. Values are not clamped.
void append_stereo(const PcmBlock& block, std::vector<float>& out);

}  // namespace vesko
