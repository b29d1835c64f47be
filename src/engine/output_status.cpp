#include "engine/output_status.hpp"

#include "engine/audio_output.hpp"

namespace vesko {

std::string no_output_device_text(std::string_view reason) {
  std::string text = "no audio output device: ";
  text += reason;
  return text;
}

Result<void> AudioOutputStatus::check_running() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return settled_; });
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
  output_error_callback(text);
  changed_.notify_all();
}

void AudioOutputStatus::wait_while_running() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_; });
}

bool AudioOutputStatus::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace vesko
