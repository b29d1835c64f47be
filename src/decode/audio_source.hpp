// The FFmpeg layer both decoders share: opens a regular file behind our own
// I/O context, probes it, picks the default audio stream, opens its decoder
// with gapless trimming off, and hands decoded blocks over. An Ogg Vorbis file
// FFmpeg refuses goes to the reference decoder instead (see ogg_vorbis.hpp),
// read forward in one piece. Stop rules belong to the callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "decode/convert.hpp"
#include "lib/result.hpp"

namespace vesko {

class AudioSource {
 public:
  // Errors in this order: "open: {}", "probe: {}", "no audio track",
  // "unknown sample rate", "codec: {}".
  static Result<std::unique_ptr<AudioSource>> open(const std::filesystem::path& path);
  ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  uint32_t sample_rate() const { return sample_rate_; }
  // The channel count the stream declares; 2 when it declares none.
  uint64_t declared_channels() const { return channels_; }
  // Frames the container says the stream lasts, or 0 when it does not say.
  uint64_t estimated_frames() const;
  // A first guess at the most frames the file's bytes can carry, for sizing a
  // buffer: exact for PCM-like codecs, a generous bitrate bound for the others.
  // Unlike the header's claims it never exceeds what the file could hold.
  uint64_t frames_file_can_hold() const;

  // True when every packet decodes on its own (PCM, FLAC) and the stream's clock
  // counts frames, so a block's time stamp is its place in the file and parts of
  // the file can be decoded apart.
  bool frames_independent() const;
  // Moves to the packet at or before `frame`; only for frames_independent() streams.
  bool seek_before(uint64_t frame);

  enum class Read { Packet, End, Failed };
  // Reads up to the next packet of the chosen stream (others are dropped).
  // Failed leaves FFmpeg's description in `error`.
  Read read_packet(std::string& error);

  enum class Decode { Ok, Malformed, Failed };
  // Receives each decoded block; returns false to take no further blocks.
  using Sink = std::function<bool(const PcmBlock&)>;
  // Decodes the packet from the last read_packet.
  Decode decode_packet(const Sink& sink, std::string& error);
  // Flushes the decoder at the end of the stream.
  Decode drain(const Sink& sink, std::string& error);

  // For streams whose packets depend on the ones before (MP3's bit reservoir,
  // Vorbis's overlap): how many packets before a cut must be
  // decoded so that the decoder's output from the cut on is that of a decoding
  // from the start. 0 for kinds of file where no such number has been proven.
  uint32_t preroll_packets() const;
  // `frame` (at the stream's sample rate) in the stream's own time base.
  int64_t stream_time(uint64_t frame) const;
  // The decoding time stamp of the packet from the last read_packet, or
  // INT64_MIN when it has none.
  int64_t packet_dts() const;
  // True when a packet's byte position is its frame's place in the file and
  // the stream finds its frames again after a jump in the bytes (MP3's own
  // frames, each with a header): a part may then start near its cut instead
  // of reading the file from its start.
  bool places_by_bytes() const;
  uint64_t file_size() const;
  // The byte position of the packet from the last read_packet, or INT64_MIN.
  int64_t packet_pos() const;
  // Jumps to byte `pos` (at least the start of the audio) and restarts the decoder.
  bool seek_to_byte(uint64_t pos);
  // After Read::End: true when the stream ended by the bound on input that
  // yields no audio rather than at the end of the file.
  bool ended_by_idle_bound() const;
  // Sets the packet from the last read_packet aside without decoding it,
  // keeping only the last `most` set aside. Counts as progress through the
  // input, as a decoded block does. False when it could not be kept.
  bool hold_packet(size_t most);
  size_t held_packets() const;
  // Decodes the oldest packet set aside and drops it.
  Decode decode_held(const Sink& sink, std::string& error);
  // False once the decoder gives blocks at a rate other than the stream
  // declared: a stream that changes on the way is decoded whole.
  bool decoding_as_declared() const;

 private:
  AudioSource() = default;
  Decode receive(const Sink& sink, std::string& error);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t sample_rate_ = 0;
  uint64_t channels_ = 2;
};

}  // namespace vesko
