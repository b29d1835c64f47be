/*
 * Carries decode requests and answers between the program and its workers as flat byte messages,
 * and runs the mono decoding with its analyses in the calling process. Each encoder writes its
 * fields in a fixed order that the matching decoder reads back, so the two must change together. A
 * reply opens with a status byte; the figures follow in the message, while bulk samples travel in
 * a memfd whose item count the message states. The reply decoders take over the descriptor they
 * are given. They return false for an unreadable reply, but true with an error in `out` for a
 * well-formed failure.
 */
#include "workers/decode_jobs.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <new>

#include "decode/decode.hpp"
#include "decode/fingerprint.hpp"
#include "workers/wire.hpp"

namespace vesko {

namespace {

constexpr uint8_t kReplyError = 0;
constexpr uint8_t kReplyOk = 1;
// No decoder answers more than this many samples of one file: well past an
// hour of 384 kHz stereo. A bigger claim is garbage, not a track.
constexpr uint64_t kMaxSamples = uint64_t{1} << 32;

// Writes only the presence byte; the caller must write the value right after it when there is one.
template <class T>
void put_opt(wire::Writer& w, const std::optional<T>& v) {
  w.put<uint8_t>(v ? 1 : 0);
}

// Accepts 0 and 1 alone and leaves `flag` untouched on failure.
bool get_flag(wire::Reader& r, bool& flag) {
  uint8_t b = 0;
  if (!r.get(b) || b > 1) return false;
  flag = b == 1;
  return true;
}

}  // namespace

template <class T>
void advise_huge_tail(std::vector<T>& v) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(v.data() + v.size());
  const uintptr_t end = reinterpret_cast<uintptr_t>(v.data() + v.capacity());
  // Rounds inward to 2 MiB borders, so only whole huge pages inside the spare capacity are
  // advised: a tail from 3 MiB to 9 MiB gives 4 to 8. A tail holding no whole page leaves b <= a,
  // and nothing is called.
  const uintptr_t a = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t b = end & ~(kHuge - 1);
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}
// The template's body is in this source file, so other files can link only the element types
// instantiated here.
template void advise_huge_tail(std::vector<float>&);
template void advise_huge_tail(std::vector<int16_t>&);

namespace {

std::atomic<bool> copies_fail{false};

// Garbled makes the reply decoder return false, and the pool then ends the worker. NoMemory is
// this process's trouble: the reply counts as read, and the worker goes back to the pool.
enum class Copied { Ok, Garbled, NoMemory };

// Takes ownership of `fd`; copies `count` items of T out of it.
template <class T>
Copied read_shared(int fd, uint64_t count, std::vector<T>& out) {
  // No samples must mean no descriptor; one that comes with a zero count is closed and refused.
  if (count == 0) {
    if (fd >= 0) ::close(fd);
    return fd < 0 ? Copied::Ok : Copied::Garbled;
  }
  if (fd < 0) return Copied::Garbled;
  // Checked before the multiplication below, which an unbounded count could overflow.
  if (count > kMaxSamples) {
    ::close(fd);
    return Copied::Garbled;
  }
  auto file = wire::SealedMemfd::of(fd, count * sizeof(T));
  if (!file) return Copied::Garbled;
  out.clear();
  try {
    if (answer_copies_fail()) throw std::bad_alloc();
    // The order matters: reserve gets the memory untouched, the advice then covers it as spare
    // capacity, and resize touches it first by writing zeros. After the resize there would be no
    // tail left to advise.
    out.reserve(static_cast<size_t>(count));
    advise_huge_tail(out);
    out.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    out = {};
    return Copied::NoMemory;
  }
  return file->read_all(out.data()) ? Copied::Ok : Copied::Garbled;
}

}  // namespace

void set_answer_copies_fail(bool fail) {
  copies_fail.store(fail);
}

bool answer_copies_fail() {
  return copies_fail.load(std::memory_order_relaxed);
}

Result<MonoAnalyses> decode_and_analyse_here(const MonoRequest& request) {
  auto audio = decode_to_mono_pcm(request.path, request.max_seconds);
  if (!audio.ok()) return std::move(audio).take_error();
  const std::vector<int16_t>& s = audio->samples;
  const uint32_t rate = audio->sample_rate;
  MonoAnalyses a;
  a.channels = audio->channels;
  a.sample_rate = rate;
  // Mono has one sample per frame; decode_mono_reply relies on this when it compares the two
  // counts.
  a.frames = s.size();
  a.cut_short = audio->cut_short;
  const uint8_t w = request.wants;
  if (w & kMonoFingerprint) a.fingerprint = pcm_fingerprint(s, rate, audio->channels);
  if (w & kMonoTempo) {
    if (auto t = estimate_tempo(s, rate); t.ok()) a.tempo = *t;
  }
  if (w & kMonoKey) {
    if (auto k = detect_key(s, rate); k.ok()) a.key = std::move(*k);
  }
  if (w & kMonoEnergy) {
    if (auto e = rate_energy(s, rate); e.ok()) a.energy = *e;
  }
  if (w & kMonoLoudness) {
    if (auto l = measure_loudness(s, rate); l.ok()) a.loudness = *l;
  }
  if (w & kMonoIntroOutro) a.intro_outro = generate_intro_outro(s, rate);
  // Must stay last: `s` refers to this same vector, which the move empties.
  if (w & kMonoSamples) a.samples = std::move(audio->samples);
  return a;
}

std::string encode_request(const MonoRequest& r) {
  wire::Writer w;
  // The same layout as file_request: kind, three numbers, wants, path. Mono uses the first number
  // for its seconds and leaves the other two zero.
  w.put(RequestKind::Mono).put(r.max_seconds).put(uint64_t{0}).put(uint64_t{0}).put(r.wants);
  w.text(r.path.native());
  return w.bytes();
}

namespace {

std::string file_request(RequestKind kind, const std::filesystem::path& path, uint64_t a = 0,
                         uint64_t b = 0, uint64_t c = 0) {
  wire::Writer w;
  w.put(kind).put(a).put(b).put(c).put(uint8_t{0}).text(path.native());
  return w.bytes();
}

}  // namespace

std::string encode_stereo_request(const std::filesystem::path& path) {
  return file_request(RequestKind::Stereo, path);
}

std::string encode_plan_request(const std::filesystem::path& path) {
  return file_request(RequestKind::Plan, path);
}

std::string encode_segment_request(const std::filesystem::path& path, uint64_t first, uint64_t end,
                                   uint64_t most) {
  return file_request(RequestKind::Segment, path, first, end, most);
}

bool decode_request(const std::string& bytes, AnyRequest& out) {
  wire::Reader r(bytes);
  std::string path;
  uint64_t a = 0, b = 0, c = 0;
  // done() refuses bytes left over after the path.
  if (!r.get(out.kind) || !r.get(a) || !r.get(b) || !r.get(c) || !r.get(out.mono.wants) ||
      !r.text(path) || !r.done()) {
    return false;
  }
  // The first number is stored under both meanings; `kind` tells which one applies.
  out.mono.max_seconds = a;
  out.first = a;
  out.end = b;
  out.most = c;
  // The kind came in as a raw byte and may be no enumerator at all. The check needs the values to
  // be contiguous, with Segment last.
  if (out.kind < RequestKind::Mono || out.kind > RequestKind::Segment) return false;
  out.mono.path = path;
  return true;
}

std::string encode_error_reply(const std::string& error) {
  wire::Writer w;
  // Cut to half the message limit, leaving room for the status byte and the text's own framing.
  w.put(kReplyError).text(error.substr(0, wire::kMaxMessage / 2));
  return w.bytes();
}

std::string encode_mono_reply(const MonoAnalyses& a) {
  wire::Writer w;
  w.put(kReplyOk).put(a.channels).put(a.sample_rate).put(a.frames);
  w.put<uint8_t>(a.cut_short ? 1 : 0);
  put_opt(w, a.fingerprint);
  if (a.fingerprint) w.text(*a.fingerprint);
  put_opt(w, a.tempo);
  if (a.tempo) w.put(a.tempo->bpm).put(a.tempo->confidence);
  put_opt(w, a.key);
  if (a.key) w.text(a.key->key).put(a.key->confidence);
  put_opt(w, a.energy);
  if (a.energy) {
    w.put(a.energy->loudness_part).put(a.energy->onset_part).put(a.energy->brightness_part);
    w.put(a.energy->rating);
  }
  put_opt(w, a.loudness);
  if (a.loudness) w.put(a.loudness->gain_db).put(a.loudness->peak_db);
  put_opt(w, a.intro_outro);
  if (a.intro_outro) {
    put_opt(w, a.intro_outro->intro);
    if (a.intro_outro->intro) w.put(*a.intro_outro->intro);
    put_opt(w, a.intro_outro->outro);
    if (a.intro_outro->outro) w.put(*a.intro_outro->outro);
  }
  w.put(static_cast<uint64_t>(a.samples.size()));
  return w.bytes();
}

std::string encode_stereo_reply(const DeckBuffer& b) {
  wire::Writer w;
  // The last number counts floats, two per frame: 48000 frames go with 96000.
  w.put(kReplyOk).put(b.frames).put(b.sample_rate).put(static_cast<uint64_t>(b.samples.size()));
  return w.bytes();
}

namespace {

// The error branch of either reply; false when the status byte is neither.
template <class T>
bool read_status(wire::Reader& r, int fd, Result<T>& out, bool& is_ok) {
  // On true, `is_ok` tells the caller whether figures are still to be read or `out` already holds
  // the worker's error. On false the descriptor is still the caller's to close.
  uint8_t status = 0;
  if (!r.get(status)) return false;
  if (status == kReplyOk) {
    is_ok = true;
    return true;
  }
  is_ok = false;
  std::string error;
  // An error reply has no descriptor, a non-empty text and nothing after it.
  if (status != kReplyError || fd >= 0 || !r.text(error) || !r.done() || error.empty())
    return false;
  out = Err(std::move(error));
  return true;
}

}  // namespace

bool decode_mono_reply(const std::string& bytes, int fd, Result<MonoAnalyses>& out) {
  wire::Reader r(bytes);
  bool is_ok = false;
  if (!read_status(r, fd, out, is_ok)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!is_ok) return true;
  MonoAnalyses a;
  bool has = false;
  bool good =
      r.get(a.channels) && r.get(a.sample_rate) && r.get(a.frames) && get_flag(r, a.cut_short);
  // Each step reads a presence flag, then the value if the flag is set. An absent value keeps
  // `good` true and its member empty; a failed read turns `good` false, which skips the steps
  // after it.
  if (good && (good = get_flag(r, has)) && has) good = r.text(a.fingerprint.emplace());
  if (good && (good = get_flag(r, has)) && has) {
    auto& t = a.tempo.emplace();
    good = r.get(t.bpm) && r.get(t.confidence);
  }
  if (good && (good = get_flag(r, has)) && has) {
    auto& k = a.key.emplace();
    good = r.text(k.key) && r.get(k.confidence);
  }
  if (good && (good = get_flag(r, has)) && has) {
    auto& e = a.energy.emplace();
    good = r.get(e.loudness_part) && r.get(e.onset_part) && r.get(e.brightness_part) &&
           r.get(e.rating);
  }
  if (good && (good = get_flag(r, has)) && has) {
    auto& l = a.loudness.emplace();
    good = r.get(l.gain_db) && r.get(l.peak_db);
  }
  if (good && (good = get_flag(r, has)) && has) {
    auto& io = a.intro_outro.emplace();
    if (good && (good = get_flag(r, has)) && has) good = r.get(io.intro.emplace());
    if (good && (good = get_flag(r, has)) && has) good = r.get(io.outro.emplace());
  }
  uint64_t count = 0;
  // A decoding shorter than one second is refused: at 44100 Hz, 44099 frames fail. Samples are
  // either absent or exactly one per frame.
  good = good && r.get(count) && r.done() && a.sample_rate > 0 && a.frames >= a.sample_rate &&
         (count == 0 || count == a.frames);
  if (!good) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // From here read_shared owns the descriptor, so no case closes it.
  switch (read_shared(fd, count, a.samples)) {
    case Copied::Garbled:
      return false;
    case Copied::NoMemory:
      out = Err(decode_out_of_memory_text(count));
      return true;
    case Copied::Ok:
      break;
  }
  out = std::move(a);
  return true;
}

bool decode_stereo_reply(const std::string& bytes, int fd, Result<DeckBuffer>& out) {
  wire::Reader r(bytes);
  bool is_ok = false;
  if (!read_status(r, fd, out, is_ok)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!is_ok) return true;
  DeckBuffer b;
  uint64_t count = 0;
  // Halving the count avoids doubling `frames`, which could wrap: 2^63 frames doubled is 0 and
  // would match an empty count. The parity test catches the odd float that halving drops.
  const bool good = r.get(b.frames) && r.get(b.sample_rate) && r.get(count) && r.done() &&
                    b.frames > 0 && b.sample_rate > 0 && count / 2 == b.frames && count % 2 == 0;
  if (!good) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  switch (read_shared(fd, count, b.samples)) {
    case Copied::Garbled:
      return false;
    case Copied::NoMemory:
      out = Err(decode_out_of_memory_text(b.frames));
      return true;
    case Copied::Ok:
      break;
  }
  out = std::move(b);
  return true;
}

std::string encode_plan_reply(const DeckPlan& p) {
  wire::Writer w;
  w.put(kReplyOk).put<uint8_t>(p.independent ? 1 : 0).put(p.preroll);
  w.put<uint8_t>(p.reads_from_start ? 1 : 0).put(p.estimated_frames).put(p.sample_rate);
  return w.bytes();
}

bool decode_plan_reply(const std::string& bytes, int fd, Result<DeckPlan>& out) {
  wire::Reader r(bytes);
  bool is_ok = false;
  // A plan fits wholly in its message, so a descriptor makes the reply malformed whatever its
  // status.
  if (fd >= 0 || !read_status(r, fd, out, is_ok)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!is_ok) return true;
  DeckPlan p;
  // The rate must not be zero, as the pool divides by it when it chooses the number of parts. An
  // estimate of zero frames is accepted.
  if (!get_flag(r, p.independent) || !r.get(p.preroll) || !get_flag(r, p.reads_from_start) ||
      !r.get(p.estimated_frames) || !r.get(p.sample_rate) || !r.done() || p.sample_rate == 0) {
    return false;
  }
  out = p;
  return true;
}

std::string encode_segment_reply(const DeckSegment& s) {
  wire::Writer w;
  w.put(kReplyOk).put<uint8_t>(s.clean ? 1 : 0).put(s.sample_rate);
  // The sizes go out as they are, and the decoder refuses an unclean part unless both are zero.
  w.put(static_cast<uint64_t>(s.samples.size())).put(static_cast<uint64_t>(s.seam.size()));
  return w.bytes();
}

bool decode_segment_reply(const std::string& bytes, int fd, Result<SegmentReply>& out) {
  // Closes the descriptor on every return until the memfd object takes it over below.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  wire::Reader r(bytes);
  bool is_ok = false;
  if (!read_status(r, fd, out, is_ok)) return false;
  if (!is_ok) return true;
  SegmentReply s;
  // Both counts are floats of stereo frames, hence even. The limit on `count` is tested before it
  // is subtracted, so the seam's bound cannot wrap, and the two together stay within kMaxSamples.
  if (!get_flag(r, s.clean) || !r.get(s.sample_rate) || !r.get(s.count) || !r.get(s.seam) ||
      !r.done() || s.sample_rate == 0 || s.count % 2 != 0 || s.count > kMaxSamples ||
      s.seam % 2 != 0 || s.seam > kMaxSamples - s.count) {
    return false;
  }
  if (!s.clean) {
    if (s.count != 0 || s.seam != 0 || fd >= 0) return false;
    out = std::move(s);
    return true;
  }
  // A clean part must bring samples; an empty range is not a valid answer.
  if (s.count == 0 || fd < 0) return false;
  // The exchange leaves -1 in the closer, so the descriptor is not closed twice. The expected size
  // covers the samples and the seam behind them.
  s.samples =
      wire::SealedMemfd::of(std::exchange(closer.fd, -1), (s.count + s.seam) * sizeof(float));
  if (!s.samples) return false;
  out = std::move(s);
  return true;
}

}  // namespace vesko
