// Whether an output stream is running, shared by the output thread (which
// writes it) and the play paths (which refuse to start a deck while no stream
// runs, so a play is never reported as done when nothing can sound).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vesko {

// How long the play paths wait for the output's first open, counted from the
// status's making (just before the output thread starts). An open that hangs in
// the audio layer then leaves the output down, not every play waiting on it.
inline constexpr std::chrono::seconds kFirstOpenLimit{5};

class AudioOutputStatus {
 public:
  explicit AudioOutputStatus(
      std::chrono::steady_clock::duration first_open_limit = kFirstOpenLimit);

  // Answers once the first attempt to open the output has ended, or once the
  // first-open limit has passed: nothing while a stream runs, else "no audio
  // output device: {reason}".
  Result<void> check_running() const;

  // The output thread's side. Each settles the first attempt.
  void set_running();
  void set_down(std::string reason);
  // A running stream failed: "[audio] stream error: {text}", then down with
  // that reason. The caller reports each failure once.
  void report_stream_error(std::string_view text);
  // Blocks while a stream runs.
  void wait_while_running() const;
  bool running() const;

  // An underrun the layer recovered from: counted, and the stream runs on. It
  // takes no lock, so the layer's thread may call it.
  void count_underrun();
  uint64_t underruns() const;

 private:
  std::chrono::steady_clock::time_point first_open_deadline_;
  std::chrono::steady_clock::duration first_open_limit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool settled_ = false;
  bool running_ = false;
  std::string reason_;
  std::atomic<uint64_t> underruns_{0};
};

// "no audio output device: {reason}"
std::string no_output_device_text(std::string_view reason);

// The reason while the first open has not ended within its limit: "the output
// did not open within {N} s".
std::string first_open_overdue_text(std::chrono::steady_clock::duration limit);

}  // namespace vesko
