// The device-less backend: a thread of its own calls the data callback with
// 512-frame stereo blocks at 48 kHz, paced by the monotonic clock, so the decks
// move as they would through a sound card.

#include <time.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/audio_backend.hpp"

namespace vesko {

namespace {

constexpr uint32_t kNullRate = 48000;
constexpr unsigned kNullChannels = 2;

void add_ns(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

class NullStream : public OutputStream {
 public:
  NullStream(unsigned channels, uint32_t rate, DataCallback data)
      : channels_(channels), rate_(rate), data_(std::move(data)) {}
  ~NullStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  Result<void> start() override {
    if (thread_.joinable()) return {};
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return Err(e.what());
    }
    return {};
  }

 private:
  void run() {
    std::vector<float> block(static_cast<size_t>(kOutputBlockFrames) * channels_, 0.0f);
    // Block period in nanoseconds, carried exactly over the remainder.
    const uint64_t num = uint64_t{kOutputBlockFrames} * 1000000000ULL;
    uint64_t carry = 0;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    while (!stop_.load()) {
      data_(std::span<float>(block));
      carry += num;
      long step = static_cast<long>(carry / rate_);
      carry %= rate_;
      add_ns(deadline, step);
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (before(deadline, now)) {
        // Fell behind (a stopped debugger, a loaded machine): go on from now
        // rather than rush through the missed blocks.
        deadline = now;
        continue;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
      }
    }
  }

  unsigned channels_;
  uint32_t rate_;
  DataCallback data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NullDevice : public OutputDevice {
 public:
  Result<OutputConfig> default_output_config() override {
    return OutputConfig{kNullChannels, kNullRate, SampleFormat::F32};
  }
  Result<std::unique_ptr<OutputStream>> build_output_stream(unsigned channels, uint32_t sample_rate,
                                                            DataCallback data, ErrorCallback,
                                                            UnderrunCallback) override {
    if (channels == 0 || sample_rate == 0) return Err("invalid stream configuration");
    return std::unique_ptr<OutputStream>(new NullStream(channels, sample_rate, std::move(data)));
  }
};

class NullHost : public AudioHost {
 public:
  std::unique_ptr<OutputDevice> default_output_device() override {
    return std::make_unique<NullDevice>();
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_null_audio_host() {
  return std::make_unique<NullHost>();
}

}  // namespace vesko
