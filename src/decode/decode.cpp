#include "decode/decode.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "decode/audio_source.hpp"

namespace vesko {

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Whole tracks are large and written once from start to end: huge pages save
// most of the page faults of first touch, which cost more than the decoding
// itself on some machines. Only advice; nothing depends on it.
template <class T>
void advise_huge_pages(const std::vector<T>& v) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t end = begin + v.capacity() * sizeof(T);
  const uintptr_t a = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t b = end & ~(kHuge - 1);
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

// A buffer that can't be had fails the decode with this text; nothing else
// has changed by then.
std::string out_of_memory(uint64_t frames) {
  return decode_out_of_memory_text(frames);
}

}  // namespace

Result<DecodedAudio> decode_to_mono_pcm(const std::filesystem::path& path, uint64_t max_seconds) {
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return std::move(opened).take_error();
  AudioSource& src = **opened;
  const uint32_t rate = src.sample_rate();
  const uint64_t max_frames = saturating_mul(max_seconds, rate);

  DecodedAudio out;
  out.channels = src.declared_channels();
  out.sample_rate = rate;
  auto& samples = out.samples;
  // Sized from what the file can hold, never from the header's claims alone.
  const uint64_t first = std::min({max_frames, uint64_t{16'777'216}, src.frames_file_can_hold()});
  uint64_t wanted = first;
  try {
    samples.reserve(static_cast<size_t>(first));
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory(first));
  }
  advise_huge_pages(samples);

  const AudioSource::Sink sink = [&](const PcmBlock& block) {
    const uint64_t room = max_frames - samples.size();
    const size_t capacity = samples.capacity();
    const auto take = static_cast<size_t>(std::min<uint64_t>(room, block.frames));
    wanted = samples.size() + take;
    append_mono(block, take, samples);
    if (samples.capacity() != capacity) advise_huge_pages(samples);
    return samples.size() < max_frames;
  };
  std::string error;
  bool ended = false;
  try {
    while (samples.size() < max_frames) {
      const auto read = src.read_packet(error);
      if (read == AudioSource::Read::End) {
        ended = true;
        break;
      }
      if (read == AudioSource::Read::Failed) {
        if (samples.size() < rate) return Err("read: " + error);
        out.cut_short = true;
        break;
      }
      const auto dec = src.decode_packet(sink, error);
      if (dec == AudioSource::Decode::Failed) {
        if (samples.size() < rate) return Err("decode: " + error);
        out.cut_short = true;
        break;
      }
    }
    if (ended && samples.size() < max_frames) {
      if (src.drain(sink, error) == AudioSource::Decode::Failed) {
        if (samples.size() < rate) return Err("decode: " + error);
        out.cut_short = true;
      }
    }
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory(wanted));
  } catch (const std::length_error&) {
    return Err(out_of_memory(wanted));
  }
  if (samples.size() < rate) {
    return Err("only " + std::to_string(samples.size()) +
               " frames decoded (need >= " + std::to_string(rate) + ")");
  }
  return out;
}

Result<DeckBuffer> decode_to_stereo(const std::filesystem::path& path) {
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return std::move(opened).take_error();
  AudioSource& src = **opened;
  const uint32_t rate = src.sample_rate();
  const uint64_t limit = saturating_mul(kDeckDecodeSeconds, rate);

  DeckBuffer out;
  out.sample_rate = rate;
  auto& samples = out.samples;
  // One allocation for the usual case; a wrong estimate only costs a regrowth.
  // The header's duration and rate are only claims: the first buffer is never
  // larger than the file's bytes could fill.
  const uint64_t estimate = std::min(
      {std::min(src.estimated_frames(), limit) + rate / 8, src.frames_file_can_hold() + 4096});
  uint64_t wanted = estimate;
  try {
    samples.reserve(static_cast<size_t>(2 * estimate));
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory(estimate));
  }
  advise_huge_pages(samples);
  const AudioSource::Sink sink = [&](const PcmBlock& block) {
    const size_t capacity = samples.capacity();
    wanted = samples.size() / 2 + block.frames;
    append_stereo(block, samples);
    if (samples.capacity() != capacity) advise_huge_pages(samples);
    return true;
  };
  std::string error;
  try {
    for (;;) {
      if (samples.size() / 2 >= limit) break;
      const auto read = src.read_packet(error);
      if (read == AudioSource::Read::End) {
        if (src.drain(sink, error) == AudioSource::Decode::Failed && samples.empty())
          return Err("decode: " + error);
        break;
      }
      if (read == AudioSource::Read::Failed) {
        if (samples.empty()) return Err("read: " + error);
        break;
      }
      if (src.decode_packet(sink, error) == AudioSource::Decode::Failed) {
        if (samples.empty()) return Err("decode: " + error);
        break;
      }
    }
    if (samples.empty()) return Err("no audio decoded");
    // The buffer lives as long as the deck holds it: give back a large overshoot.
    wanted = samples.size() / 2;
    if (samples.capacity() > samples.size() + samples.size() / 8) samples.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory(wanted));
  } catch (const std::length_error&) {
    return Err(out_of_memory(wanted));
  }
  out.frames = samples.size() / 2;
  return out;
}

}  // namespace vesko
