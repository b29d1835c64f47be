// A deck's whole-file decoding split into parts that several workers decode at
// once. Only streams whose packets decode on their own qualify, and a part
// takes exactly the frames of its range by the stream's clock, so the joined
// parts are the serial decoding byte for byte. Anything out of the ordinary (a
// dropped packet, a gap in the clock, a read error) marks the part unclean,
// and the caller decodes the file in one piece instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "lib/result.hpp"

namespace vesko {

inline constexpr uint64_t kToStreamEnd = std::numeric_limits<uint64_t>::max();

struct DeckPlan {
  bool independent = false;       // parts may be decoded apart
  uint64_t estimated_frames = 0;  // the container's claim; only for choosing the parts
  uint32_t sample_rate = 0;
};

struct DeckSegment {
  bool clean = false;  // false: decode the whole file instead
  uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved stereo, as decode_to_stereo makes them
};

// Errors are those of opening the file for decode_to_stereo.
Result<DeckPlan> plan_deck_decode(const std::filesystem::path& path);
// Frames [first, end) of the stream; `end` kToStreamEnd runs to the end.
Result<DeckSegment> decode_deck_segment(const std::filesystem::path& path, uint64_t first,
                                        uint64_t end);

}  // namespace vesko
