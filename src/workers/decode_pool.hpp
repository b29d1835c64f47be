// Decoding in worker processes. Every decode of an audio file goes to a worker
// of this program's own (see decode_worker.hpp); a worker that dies, stops
// answering or answers garbage is replaced, and its file fails with a text in
// the decoder's own form. Idle workers are kept for the next request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/result.hpp"
#include "lib/states.hpp"
#include "workers/decode_jobs.hpp"

namespace vesko {

struct DecodeWorkerSettings {
  size_t workers = 0;  // 0: one per core
  // How long one file may take before its worker counts as hung: this, and
  // `answer_limit_per_mib` for every MiB of the file, so that a long mix on a
  // slow drive gets the time its reading takes. A whole hour of audio decodes
  // in seconds; this only catches a decoder that never ends.
  std::chrono::milliseconds answer_limit{120'000};
  std::chrono::milliseconds answer_limit_per_mib{1'000};
  // Test hooks, passed on to the workers: a path containing `crash_on` makes the
  // worker crash, one containing `hang_on` makes it hang. Empty: none.
  std::string crash_on;
  std::string hang_on;
};

// A worker killed by a signal fails its file with "decode: the decoder crashed
// (signal N)"; one past the answer limit with this text.
inline constexpr const char* kDecoderHungText = "decode: the decoder stopped answering";
// The start of the text of a worker that could not be started.
inline constexpr const char* kDecoderNotStartedText = "decode: the decoder could not be started";

// Whether a decode failed for want of a worker (none could be started, or it
// stopped answering) rather than for its file's audio: worth another try later.
bool decode_worker_unavailable(const std::string& error);

// Whether a failed decode is a lasting verdict on the file's audio, the same
// on every try while the file is unchanged: the decoder's own refusals, and a
// decoder that crashed on it. Not one when no worker could be had or it
// stopped answering, it was killed from outside (as the kernel's out-of-memory
// killer does), ended or answered garbage, memory ran out, or the file could
// not be opened or read from its medium.
bool decode_failure_is_lasting(const std::string& error);

// The answer limit for a file of `file_bytes` bytes.
std::chrono::milliseconds decode_answer_limit(const DecodeWorkerSettings& settings,
                                              uint64_t file_bytes);

// Lets this program start workers by running `program` in the worker role.
// Until it is called (programs that never decode), decoding happens in-process.
void enable_decode_workers(std::string program);
bool decode_workers_enabled();
// Applies from the next request on; idle workers started with other test hooks end.
void set_decode_worker_settings(const DecodeWorkerSettings& settings);
DecodeWorkerSettings decode_worker_settings();
// How many workers the parallel paths use: the setting, else the core count.
size_t decode_worker_count();
// Starts that many workers in the background, for the first decode not to
// wait for them; returns at once. Called once start-up is done.
void start_decode_workers_ahead();
// Ends the started workers that wait for a request (for benchmarks that want a
// fresh start).
void end_idle_decode_workers();

// One mono decoding and the wanted analyses, in one worker.
Result<MonoAnalyses> decode_and_analyse(const MonoRequest& request);
// How many of those were asked for since the program started, in workers or
// in-process: what tests and benchmarks count a scan's reads of audio by.
uint64_t mono_decodes_asked();
// The decks' whole-file stereo decoding (decode_to_stereo): in parts on several
// workers where the stream allows it, else in one.
Result<DeckBuffer> decode_deck_buffer(const std::filesystem::path& path);
// The parts path alone: none when the file is not decoded in parts (too short,
// one worker, packets that depend on each other, or a part that was not clean).
std::optional<Result<DeckBuffer>> decode_deck_buffer_in_parts(const std::filesystem::path& path);

// A run of mono requests decoded ahead on every worker, answered in order. At
// most a window of twice the worker count is decoded and not yet taken. With
// decoding in-process, each job is decoded only when it is taken.
class DecodeBatch {
 public:
  explicit DecodeBatch(std::vector<MonoRequest> jobs);
  ~DecodeBatch();
  DecodeBatch(const DecodeBatch&) = delete;
  DecodeBatch& operator=(const DecodeBatch&) = delete;

  size_t size() const { return jobs_.size(); }
  // Waits for job `index`. Each index is taken at most once, in increasing
  // order; jobs passed over are dropped.
  Result<MonoAnalyses> take(size_t index);

 private:
  void run();
  std::vector<MonoRequest> jobs_;
  std::vector<std::optional<Result<MonoAnalyses>>> results_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;   // the next job a thread picks up
  size_t taken_ = 0;  // jobs below this were taken
  size_t window_ = 1;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vesko
