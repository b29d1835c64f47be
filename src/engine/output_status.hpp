// Whether an output stream is running, shared by the output thread (which
// writes it) and the play paths (which refuse to start a deck while no stream
// runs, so a play is never reported as done when nothing can sound).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vesko {

class AudioOutputStatus {
 public:
  // Answers once the first attempt to open the output has ended: nothing while a
  // stream runs, else "no audio output device: {reason}".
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

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool settled_ = false;
  bool running_ = false;
  std::string reason_;
};

// "no audio output device: {reason}"
std::string no_output_device_text(std::string_view reason);

}  // namespace vesko
