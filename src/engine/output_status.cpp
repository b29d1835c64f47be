/*
 * One mutex guards the settled flag, the running flag and the reason; writers change them
 * together, then wake the waiters through a condition variable. Once settled, the state never goes
 * back, so the first-open deadline matters only until the first report. The underrun count stays
 * outside the lock.
 */
#include "engine/output_status.hpp"

#include "engine/audio_output.hpp"

namespace vesko {

std::string no_output_device_text(std::string_view reason) {
  std::string text = "no audio output device: ";
  text += reason;
  return text;
}

std::string first_open_overdue_text(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string text = "the output did not open within ";
  // 5000 ms reads "5 s" and 1500 ms reads "1500 ms".
  if (ms % 1000 == 0) {
    text += std::to_string(ms / 1000) + " s";
  } else {
    text += std::to_string(ms) + " ms";
  }
  return text;
}

AudioOutputStatus::AudioOutputStatus(std::chrono::steady_clock::duration first_open_limit)
    : first_open_deadline_(std::chrono::steady_clock::now() + first_open_limit),
      first_open_limit_(first_open_limit) {}

Result<void> AudioOutputStatus::check_running() const {
  std::unique_lock lock(mutex_);
  // The deadline is fixed at construction, so later callers wait only for what is left of it. Past
  // it the flag is still checked, so a late open is seen.
  if (!changed_.wait_until(lock, first_open_deadline_, [this] { return settled_; })) {
    return Err(no_output_device_text(first_open_overdue_text(first_open_limit_)));
  }
  if (running_) return {};
  return Err(no_output_device_text(reason_));
}

void AudioOutputStatus::set_running() {
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
    running_ = true;
    reason_.clear();
  }
  changed_.notify_all();
}

void AudioOutputStatus::set_down(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
    running_ = false;
    reason_ = std::move(reason);
  }
  changed_.notify_all();
}

void AudioOutputStatus::report_stream_error(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
    running_ = false;
    reason_ = "stream error: ";
    reason_ += text;
  }
  // Runs with the lock released, so status readers are not held up by the reporting, and the state
  // is already down.
  output_error_callback(text);
  changed_.notify_all();
}

void AudioOutputStatus::wait_while_running() const {
  std::unique_lock lock(mutex_);
  // Returns at once if no stream has been set running yet.
  changed_.wait(lock, [this] { return !running_; });
}

bool AudioOutputStatus::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void AudioOutputStatus::count_underrun() {
  underruns_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t AudioOutputStatus::underruns() const {
  return underruns_.load(std::memory_order_relaxed);
}

}  // namespace vesko
