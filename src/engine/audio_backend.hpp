// The audio output layer as the output thread sees it: the default output
// device, its default configuration, and one 32-bit float output stream with a
// data callback, an error callback and an underrun callback. Implemented over RtAudio for the
// program, by a device-less real-time backend for tests, and by fakes in unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vesko {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);

struct OutputConfig {
  unsigned channels = 2;
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// Called on the layer's own thread with one block of interleaved samples.
using DataCallback = std::function<void(std::span<float> out)>;
// Called on the layer's own thread with the layer's error text once the stream
// has really failed (its device or server gone, writes that keep failing).
using ErrorCallback = std::function<void(std::string_view error)>;
// Called on the layer's own thread for each underrun the layer recovered from
// by itself: the stream goes on.
using UnderrunCallback = std::function<void()>;

// A built stream; it runs from start() for as long as it is held.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> start() = 0;
  // The rate the layer opened the stream at, when it may differ from the one
  // asked for; 0 when it is the one asked for.
  virtual uint32_t sample_rate() const { return 0; }
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual Result<OutputConfig> default_output_config() = 0;
  // A stream of 32-bit float samples with the given channel count and rate, in
  // the layer's default block size.
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(unsigned channels,
                                                                    uint32_t sample_rate,
                                                                    DataCallback data,
                                                                    ErrorCallback error,
                                                                    UnderrunCallback underrun) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // None when the system has no usable output device.
  virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

// The system's: PulseAudio when a server with a default sink answers, else ALSA's
// "default" device. Library warnings and alsa-lib's own messages are silenced.
std::unique_ptr<AudioHost> make_system_audio_host();

// No device at all: 48 kHz stereo, 512-frame blocks delivered at real-time pace
// from a thread of its own while the stream is held.
std::unique_ptr<AudioHost> make_null_audio_host();

inline constexpr unsigned kOutputBlockFrames = 512;

}  // namespace vesko
