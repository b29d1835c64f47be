// An audio host for tests that fails at a chosen step, or builds a stream whose
// callbacks the test drives itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/audio_backend.hpp"

namespace vesko::test {

struct FakeAudio {
  bool has_device = true;
  std::optional<std::string> config_error;  // default_output_config fails with it
  OutputConfig config;                      // else this configuration
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  uint32_t opened_rate = 0;  // the rate the stream says it opened at; 0: as asked

  // Filled as the output thread goes.
  bool built = false;
  unsigned built_channels = 0;
  uint32_t built_rate = 0;
  bool started = false;
  bool stream_dropped = false;
  DataCallback data;
  ErrorCallback error;
  UnderrunCallback underrun;
};

class FakeStream : public OutputStream {
 public:
  explicit FakeStream(FakeAudio& fake) : fake_(fake) {}
  ~FakeStream() override { fake_.stream_dropped = true; }
  uint32_t sample_rate() const override { return fake_.opened_rate; }
  Result<void> start() override {
    if (fake_.start_error) return Err(*fake_.start_error);
    fake_.started = true;
    return {};
  }

 private:
  FakeAudio& fake_;
};

class FakeDevice : public OutputDevice {
 public:
  explicit FakeDevice(FakeAudio& fake) : fake_(fake) {}
  Result<OutputConfig> default_output_config() override {
    if (fake_.config_error) return Err(*fake_.config_error);
    return fake_.config;
  }
  Result<std::unique_ptr<OutputStream>> build_output_stream(unsigned channels, uint32_t rate,
                                                            DataCallback data, ErrorCallback error,
                                                            UnderrunCallback underrun) override {
    if (fake_.build_error) return Err(*fake_.build_error);
    fake_.built = true;
    fake_.built_channels = channels;
    fake_.built_rate = rate;
    fake_.data = std::move(data);
    fake_.error = std::move(error);
    fake_.underrun = std::move(underrun);
    return std::unique_ptr<OutputStream>(new FakeStream(fake_));
  }

 private:
  FakeAudio& fake_;
};

class FakeHost : public AudioHost {
 public:
  explicit FakeHost(FakeAudio& fake) : fake_(fake) {}
  std::unique_ptr<OutputDevice> default_output_device() override {
    if (!fake_.has_device) return nullptr;
    return std::make_unique<FakeDevice>(fake_);
  }

 private:
  FakeAudio& fake_;
};

}  // namespace vesko::test
