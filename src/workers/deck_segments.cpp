#include "workers/deck_segments.hpp"

#include <algorithm>
#include <string>

#include "decode/audio_source.hpp"
#include "decode/convert.hpp"
#include "workers/decode_jobs.hpp"

namespace vesko {

namespace {

size_t sample_bytes(PcmFormat f) {
  switch (f) {
    case PcmFormat::U8:
      return 1;
    case PcmFormat::S16:
      return 2;
    case PcmFormat::S24:
    case PcmFormat::S32:
    case PcmFormat::F32:
      return 4;
    case PcmFormat::S64:
    case PcmFormat::F64:
      return 8;
  }
  return 0;
}

// Appends frames [skip, skip + count) of the block.
void append_part(const PcmBlock& b, size_t skip, size_t count, std::vector<float>& out) {
  const size_t bytes = sample_bytes(b.format);
  std::vector<const void*> planes(b.planar ? b.channels : 1);
  for (size_t c = 0; c < planes.size(); ++c) {
    const size_t step = b.planar ? bytes : bytes * b.channels;
    planes[c] = static_cast<const char*>(b.data[c]) + skip * step;
  }
  PcmBlock part = b;
  part.frames = count;
  part.data = planes.data();
  append_stereo(part, out);
}

}  // namespace

Result<DeckPlan> plan_deck_decode(const std::filesystem::path& path) {
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return std::move(opened).take_error();
  const AudioSource& src = **opened;
  DeckPlan plan;
  plan.independent = src.frames_independent();
  plan.estimated_frames = src.estimated_frames();
  plan.sample_rate = src.sample_rate();
  return plan;
}

Result<DeckSegment> decode_deck_segment(const std::filesystem::path& path, uint64_t first,
                                        uint64_t end) {
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return std::move(opened).take_error();
  AudioSource& src = **opened;
  DeckSegment out;
  out.sample_rate = src.sample_rate();
  if (!src.frames_independent() || first >= end || (first > 0 && !src.seek_before(first)))
    return out;

  // One block for the part, in huge pages where the system allows, as the
  // serial decoding does: first-touch faults can cost more than the decoding.
  const uint64_t last = end == kToStreamEnd ? src.estimated_frames() + src.sample_rate() : end;
  if (last > first) {
    out.samples.reserve(static_cast<size_t>(2 * (last - first)));
    advise_huge_tail(out.samples);
  }

  bool clean = true;
  bool reached_end = false;
  int64_t next = -1;  // where the next block must start
  const AudioSource::Sink sink = [&](const PcmBlock& b) {
    // The first block covers `first` (the serial decoding's first block starts
    // at 0); after it the clock runs without a gap.
    const bool placed =
        next < 0 ? b.pts >= 0 && b.pts <= static_cast<int64_t>(first) && (first > 0 || b.pts == 0)
                 : b.pts == next;
    if (!placed) {
      clean = false;
      return false;
    }
    const uint64_t start = static_cast<uint64_t>(b.pts);
    next = b.pts + static_cast<int64_t>(b.frames);
    const uint64_t from = std::max(first, start);
    const uint64_t to = std::min<uint64_t>(end, static_cast<uint64_t>(next));
    if (from < to) append_part(b, from - start, to - from, out.samples);
    if (static_cast<uint64_t>(next) >= end) {
      reached_end = true;
      return false;
    }
    return true;
  };
  std::string error;
  while (clean && !reached_end) {
    const auto read = src.read_packet(error);
    if (read == AudioSource::Read::End) {
      if (src.drain(sink, error) != AudioSource::Decode::Ok) clean = false;
      // Only the last part may meet the end of the stream.
      if (end != kToStreamEnd) clean = clean && reached_end;
      break;
    }
    if (read == AudioSource::Read::Failed ||
        src.decode_packet(sink, error) != AudioSource::Decode::Ok) {
      clean = false;
    }
  }
  if (!clean || out.samples.empty()) {
    out.clean = false;
    out.samples.clear();
    return out;
  }
  out.clean = true;
  return out;
}

}  // namespace vesko
