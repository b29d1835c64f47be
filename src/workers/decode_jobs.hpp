// What a decode worker is asked to do, and the same work done on the spot. The
// bodies are the program's own decoders and analysers, so an answer from a
// worker is bit for bit what the program would compute itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cuegen/intro_outro.hpp"
#include "key/detect_key.hpp"
#include "lib/result.hpp"
#include "lib/states.hpp"
#include "loudness/energy.hpp"
#include "loudness/loudness.hpp"
#include "tempo/tempo.hpp"
#include "workers/deck_segments.hpp"
#include "workers/wire.hpp"

namespace vesko {

// What to compute from one mono decoding; any combination.
enum MonoWant : uint8_t {
  kMonoFingerprint = 1,
  kMonoTempo = 2,
  kMonoKey = 4,
  kMonoEnergy = 8,
  kMonoLoudness = 16,
  kMonoIntroOutro = 32,
  kMonoSamples = 64,  // the samples themselves, back in the caller's memory
};

struct MonoRequest {
  std::filesystem::path path;
  uint64_t max_seconds = 0;
  uint8_t wants = 0;
};

// A decoding's figures, and each wanted analysis that succeeded (an analyser's
// error leaves its member empty, as the callers only store successes).
struct MonoAnalyses {
  uint64_t channels = 0;
  uint32_t sample_rate = 0;
  uint64_t frames = 0;
  bool cut_short = false;  // the decoding's own flag: not the file's whole audio
  std::optional<std::string> fingerprint;
  std::optional<TempoEstimate> tempo;
  std::optional<KeyEstimate> key;
  std::optional<EnergyRating> energy;
  std::optional<LoudnessMeasure> loudness;
  std::optional<IntroOutro> intro_outro;
  std::vector<int16_t> samples;  // only with kMonoSamples
};

// decode_to_mono_pcm, then the wanted analyses. The error is the decoder's.
Result<MonoAnalyses> decode_and_analyse_here(const MonoRequest& request);

// Encodings shared by the worker and the pool. The decode_* readers answer
// false for anything malformed.
std::string encode_request(const MonoRequest& r);
std::string encode_stereo_request(const std::filesystem::path& path);
std::string encode_plan_request(const std::filesystem::path& path);
// A segment holds at most `most` frames (see decode_deck_segment).
std::string encode_segment_request(const std::filesystem::path& path, uint64_t first, uint64_t end,
                                   uint64_t most = kToStreamEnd);
enum class RequestKind : uint8_t { Mono = 1, Stereo = 2, Plan = 3, Segment = 4 };
struct AnyRequest {
  RequestKind kind = RequestKind::Mono;
  MonoRequest mono;              // the path is here for every kind
  uint64_t first = 0, end = 0;   // a segment's frames
  uint64_t most = kToStreamEnd;  // and how many it may hold
};
bool decode_request(const std::string& bytes, AnyRequest& out);

// Advises the unused capacity of `v` to huge pages: a deck's buffer is large,
// and first-touch faults can cost more than filling it. Only advice.
template <class T>
void advise_huge_tail(std::vector<T>& v);

// Test hook: copying a worker's answer into the program fails as when memory
// runs out.
void set_answer_copies_fail(bool fail);
bool answer_copies_fail();

// A reply is the error text, or the figures with the large part in a memfd.
// An answer that cannot be copied for want of memory is the decoders' own
// "decode: not enough memory …".
std::string encode_error_reply(const std::string& error);
std::string encode_mono_reply(const MonoAnalyses& a);
std::string encode_stereo_reply(const DeckBuffer& b);
bool decode_mono_reply(const std::string& bytes, int fd, Result<MonoAnalyses>& out);
bool decode_stereo_reply(const std::string& bytes, int fd, Result<DeckBuffer>& out);

std::string encode_plan_reply(const DeckPlan& p);
bool decode_plan_reply(const std::string& bytes, int fd, Result<DeckPlan>& out);
// A clean segment's samples stay in their memfd until the caller copies them
// into place.
struct SegmentReply {
  bool clean = false;
  uint32_t sample_rate = 0;
  uint64_t count = 0;  // floats
  uint64_t seam = 0;   // floats after them: the part's seam
  std::optional<wire::SealedMemfd> samples;
};
// The memfd holds the samples, then the seam.
std::string encode_segment_reply(const DeckSegment& s);
bool decode_segment_reply(const std::string& bytes, int fd, Result<SegmentReply>& out);

}  // namespace vesko
