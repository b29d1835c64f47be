// A deck's whole-file decoding split into parts that several workers decode at
// once, the joined parts being the serial decoding byte for byte. Two kinds of
// stream qualify:
// - packets that decode on their own (PCM, FLAC): a part takes exactly the
//   frames of its range by the stream's clock;
// - packets that depend on the ones before, where a known number of packets
//   decoded ahead of a cut brings the decoder to the state it has there in a
//   decoding from the start (MP3, Vorbis): a part is the packets whose
//   places fall in its range, after a pre-roll of the packets before it whose
//   output is dropped. No part trusts a seek by time: an MP3 part jumps to a
//   byte position a little before its pre-roll and places packets by their
//   bytes; an Ogg part reads the file from its start and places packets by
//   their time stamps. Either way every part sees the very packets the serial
//   decoding does. The last few pre-roll packets' output comes back too
//   (`seam`), for the caller to hold against the end of the part before.
// Anything out of the ordinary (a dropped packet, a gap in the clock, a read
// error, time stamps that do not rise) marks the part unclean, and the caller
// decodes the file in one piece instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "lib/result.hpp"

namespace vesko {

inline constexpr uint64_t kToStreamEnd = std::numeric_limits<uint64_t>::max();

struct DeckPlan {
  bool independent = false;       // parts may be decoded apart, cut at any frame
  uint32_t preroll = 0;           // else parts may be cut at packets, with this pre-roll
  bool reads_from_start = false;  // such parts read the file from its start to their cut
  uint64_t estimated_frames = 0;  // the container's claim; only for choosing the parts
  uint32_t sample_rate = 0;
};

struct DeckSegment {
  bool clean = false;  // false: decode the whole file instead
  uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved stereo, as decode_to_stereo makes them
  // A packet-cut part after the first: what the last pre-roll packets gave,
  // which must equal the end of the part before.
  std::vector<float> seam;
};

// Pre-roll packets whose output comes back as a part's seam.
inline constexpr uint32_t kSeamPackets = 4;

// Errors are those of opening the file for decode_to_stereo.
Result<DeckPlan> plan_deck_decode(const std::filesystem::path& path);
// Frames [first, end) of the stream; `end` kToStreamEnd runs to the end. A part
// that would hold more than `most` frames, or more than the decks' hour, stops
// there and is not clean.
Result<DeckSegment> decode_deck_segment(const std::filesystem::path& path, uint64_t first,
                                        uint64_t end, uint64_t most = kToStreamEnd);

}  // namespace vesko
