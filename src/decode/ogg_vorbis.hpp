// Ogg Vorbis through the reference decoder (libvorbisfile), for the streams
// FFmpeg's Ogg reader refuses whole: some libVorbis 1.3.1 files repeat their
// three header packets at the start of a later page, which FFmpeg's reader
// takes for a broken stream, while vorbisfile passes over header packets it
// meets among the audio. The stream is read forward only, from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decode/convert.hpp"

namespace vesko {

class VorbisFileStream {
 public:
  // Reads up to `size` bytes into `buf`: the count, 0 at the end of the input,
  // -1 on an error with errno set.
  using ReadFn = long (*)(void* source, void* buf, size_t size);

  // None when the input is not an Ogg Vorbis stream the reference decoder opens.
  static std::unique_ptr<VorbisFileStream> open(ReadFn read, void* source);
  ~VorbisFileStream();
  VorbisFileStream(const VorbisFileStream&) = delete;
  VorbisFileStream& operator=(const VorbisFileStream&) = delete;

  // Of the first logical stream.
  uint32_t sample_rate() const { return sample_rate_; }
  uint32_t channels() const { return channels_; }
  // Of the stream the last block came from (a chained file may change it).
  uint32_t current_rate() const;

  enum class Read { Block, Hole, End, Failed };
  // The next decoded block: 32-bit float, planar, its channels in the order
  // FFmpeg's Vorbis decoder gives them. Valid until the next call. Hole: data
  // was lost or damaged there; Failed leaves a description in `error`.
  Read read(PcmBlock& block, std::string& error);

 private:
  VorbisFileStream();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t sample_rate_ = 0;
  uint32_t channels_ = 0;
};

}  // namespace vesko
