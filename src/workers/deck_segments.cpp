#include "workers/deck_segments.hpp"

#include <algorithm>
#include <string>

#include "decode/audio_source.hpp"
#include "decode/convert.hpp"
#include "decode/decode.hpp"
#include "workers/decode_jobs.hpp"

namespace vesko {

namespace {

// Appends frames [skip, skip + count) of the block.
void append_part(const PcmBlock& b, size_t skip, size_t count, std::vector<float>& out) {
  const size_t bytes = pcm_sample_bytes(b.format);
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

// One block for the part, in huge pages where the system allows, as the serial
// decoding does: first-touch faults can cost more than the decoding. The
// header's length and rate are only claims: the block is never larger than the
// file's bytes could fill.
void reserve_part(const AudioSource& src, uint64_t first, uint64_t end, uint64_t most,
                  std::vector<float>& out) {
  const uint64_t last = end == kToStreamEnd ? src.estimated_frames() + src.sample_rate() : end;
  if (last > first) {
    const uint64_t frames = std::min({last - first, src.frames_file_can_hold() + 4096, most});
    out.reserve(static_cast<size_t>(2 * frames));
    advise_huge_tail(out);
  }
}

// Bytes read ahead of a part's pre-roll after a jump, for the stream to find
// its frames again: many times the pre-roll of the largest MP3 frames.
constexpr uint64_t kByteLeadIn = 128 * 1024;

// The packets of one part, decoded after a pre-roll of the packets just before
// them. A packet belongs to the part its place falls in, and places must keep
// rising, which each part checks up to its end:
// - by bytes (MP3): its byte position, against the part's share of the file
//   (the frames over the container's estimate). The part jumps to a little
//   before its pre-roll; the frames found again after the jump are the serial
//   decoding's from the first real header on.
// - else its time stamp, against [first, end) in frames. The part reads the
//   stream from its start, so the packets it counts are those of the serial
//   decoding.
void decode_packets(AudioSource& src, uint64_t first, uint64_t end, uint64_t most,
                    DeckSegment& out) {
  const uint32_t preroll = src.preroll_packets();
  const bool by_bytes = src.places_by_bytes();
  const uint64_t estimate = src.estimated_frames();
  if (by_bytes && estimate == 0) return;
  const auto place = [&](uint64_t frame) -> int64_t {
    if (!by_bytes) return src.stream_time(frame);
    const auto at = static_cast<unsigned __int128>(src.file_size()) * frame / estimate;
    return at > INT64_MAX ? INT64_MAX : static_cast<int64_t>(at);
  };
  const int64_t from = first == 0 ? INT64_MIN : place(first);
  const int64_t to = end == kToStreamEnd ? INT64_MAX : place(end);
  if (by_bytes && first > 0) {
    const auto cut = static_cast<uint64_t>(from);
    if (!src.seek_to_byte(cut > kByteLeadIn ? cut - kByteLeadIn : 0)) return;
  }
  // A part ends on a packet's edge past `end`; the seam rides along after it.
  reserve_part(src, first, end == kToStreamEnd ? end : end + src.sample_rate(), most, out.samples);
  std::string error;
  int64_t last_place = INT64_MIN;
  bool any = false;
  // Answers whether the packet just read is in order.
  const auto rising = [&] {
    const int64_t at = by_bytes ? src.packet_pos() : src.packet_dts();
    if (at == INT64_MIN || (any && at <= last_place)) return false;
    last_place = at;
    any = true;
    return true;
  };

  // Up to the cut: read only, keeping the pre-roll and the first packet of the part.
  for (;;) {
    if (src.read_packet(error) != AudioSource::Read::Packet || !rising()) return;
    if (!src.hold_packet(preroll + 1)) return;
    if (last_place >= from) break;
  }
  const size_t ahead = src.held_packets() - 1;
  if (first > 0 && ahead < preroll) return;

  // The pre-roll: its output is dropped but for the last packets'.
  std::vector<float>* into = nullptr;
  const AudioSource::Sink sink = [&](const PcmBlock& b) {
    if (into) append_stereo(b, *into);
    return true;
  };
  for (size_t left = ahead; left > 0; --left) {
    into = left <= kSeamPackets ? &out.seam : nullptr;
    if (src.decode_held(sink, error) != AudioSource::Decode::Ok) return;
  }

  // The part itself. After the first part every packet must give audio: the
  // serial decoding's bound on input that yields none then cannot end the
  // stream inside a part, where the parts would not.
  into = &out.samples;
  bool held = true;  // the part's first packet is still set aside
  for (;;) {
    if (last_place >= to) break;
    const size_t before = out.samples.size();
    const auto decoded = held ? src.decode_held(sink, error) : src.decode_packet(sink, error);
    held = false;
    if (decoded != AudioSource::Decode::Ok || !src.decoding_as_declared()) return;
    if (first > 0 && out.samples.size() == before) return;
    if (out.samples.size() / 2 > most) return;
    const auto read = src.read_packet(error);
    if (read == AudioSource::Read::End) {
      // Only the last part may meet the end of the stream.
      if (end != kToStreamEnd) return;
      // After a jump the reads fall differently from the serial decoding's,
      // and so would the bound on input without audio.
      if (by_bytes && first > 0 && src.ended_by_idle_bound()) return;
      if (src.drain(sink, error) != AudioSource::Decode::Ok) return;
      break;
    }
    if (read == AudioSource::Read::Failed || !rising()) return;
  }
  out.clean = !out.samples.empty();
}

}  // namespace

Result<DeckPlan> plan_deck_decode(const std::filesystem::path& path) {
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return std::move(opened).take_error();
  const AudioSource& src = **opened;
  DeckPlan plan;
  plan.independent = src.frames_independent();
  plan.preroll = plan.independent ? 0 : src.preroll_packets();
  plan.reads_from_start = plan.preroll > 0 && !src.places_by_bytes();
  plan.estimated_frames = src.estimated_frames();
  plan.sample_rate = src.sample_rate();
  return plan;
}

Result<DeckSegment> decode_deck_segment(const std::filesystem::path& path, uint64_t first,
                                        uint64_t end, uint64_t most) {
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return std::move(opened).take_error();
  AudioSource& src = **opened;
  DeckSegment out;
  out.sample_rate = src.sample_rate();
  if (first >= end) return out;
  // Never more than the decks' hour, whatever the caller allows.
  most = std::min(most, kDeckDecodeSeconds * src.sample_rate());
  if (!src.frames_independent()) {
    if (src.preroll_packets() > 0) decode_packets(src, first, end, most, out);
    if (!out.clean) {
      out.samples.clear();
      out.seam.clear();
    }
    return out;
  }
  if (first > 0 && !src.seek_before(first)) return out;
  reserve_part(src, first, end, most, out.samples);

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
    if (out.samples.size() / 2 > most) {
      clean = false;
      return false;
    }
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
