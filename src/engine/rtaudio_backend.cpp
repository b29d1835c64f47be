// The system's audio output over RtAudio: PulseAudio when a server with a
// default sink answers, else ALSA's "default" device, each found by the layer's
// own default-output query. RtAudio's warnings and alsa-lib's own messages are
// not printed, so only the output thread's "[audio] " lines reach standard
// error. While the stream runs, an underrun the layer recovered from is counted
// and the stream goes on; writes that keep failing, or an error that is not a
// warning, end it.

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <rtaudio/RtAudio.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/audio_backend.hpp"
#include "engine/stream_health.hpp"

namespace vesko {

namespace {

void silent_alsa_handler(const char*, int, const char*, int, const char*, ...) {}

struct PulseSink {
  unsigned channels = 2;
  uint32_t rate = 48000;
};

// Asks the PulseAudio server, without starting one, for its default sink.
// None when no server answers within two seconds or it has no default sink.
std::optional<PulseSink> find_pulse_default_sink() {
  struct Query {
    bool server_done = false;
    bool sink_done = false;
    std::string sink_name;
    std::optional<PulseSink> sink;
  } q;

  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return std::nullopt;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "vesko-studio");
  if (!ctx) {
    pa_mainloop_free(loop);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto pump_until = [&](auto done) {
    while (!done()) {
      pa_context_state_t s = pa_context_get_state(ctx);
      if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (pa_mainloop_iterate(loop, 0, nullptr) < 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };

  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      pump_until([&] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; })) {
    pa_operation* op = pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info && info->default_sink_name) q->sink_name = info->default_sink_name;
          q->server_done = true;
        },
        &q);
    if (op) {
      pump_until([&] { return q.server_done; });
      pa_operation_unref(op);
    }
    if (!q.sink_name.empty()) {
      op = pa_context_get_sink_info_by_name(
          ctx, q.sink_name.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<Query*>(user);
            if (eol) {
              q->sink_done = true;
              return;
            }
            if (info) q->sink = PulseSink{info->sample_spec.channels, info->sample_spec.rate};
          },
          &q);
      if (op) {
        pump_until([&] { return q.sink_done; });
        pa_operation_unref(op);
      }
    }
    pa_context_disconnect(ctx);
  }
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return q.sink;
}

bool pulse_server_has_default_sink() {
  return find_pulse_default_sink().has_value();
}

class RtStream;
// RtAudio's error callback carries no user data; there is one stream per process.
std::atomic<RtStream*> g_stream{nullptr};

// Short buffers keep the time from a command to its sound low: on ALSA two
// periods of 512 frames (21 ms at 48 kHz); on PulseAudio blocks of 10 ms and a
// server-side buffer of three of them at most (30 ms), so the buffer never
// runs below 20 ms between two writes.
constexpr unsigned kAlsaPeriods = 2;
constexpr unsigned kPulseBlocksPerSecond = 100;
constexpr unsigned kPulseBlocks = 3;
// Below the sound server's own real-time threads where it has them.
constexpr int kRealtimePriority = 10;

// Asks for round-robin real-time scheduling of the calling thread. Where the
// system refuses, the thread goes on at its normal priority.
void request_realtime() {
  sched_param param{};
  const int lo = sched_get_priority_min(SCHED_RR);
  const int hi = sched_get_priority_max(SCHED_RR);
  param.sched_priority = std::clamp(kRealtimePriority, lo, hi);
  (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

class RtStream : public OutputStream {
 public:
  RtStream(std::unique_ptr<RtAudio> audio, unsigned channels, DataCallback data,
           ErrorCallback error, UnderrunCallback underrun)
      : audio_(std::move(audio)),
        channels_(channels),
        data_(std::move(data)),
        error_(std::move(error)),
        underrun_(std::move(underrun)) {}
  ~RtStream() override {
    // Our own stop may report errors of a dead connection: none is news.
    running_.store(false);
    try {
      if (audio_->isStreamOpen()) audio_->closeStream();
    } catch (const RtAudioError&) {
    }
    RtStream* self = this;
    g_stream.compare_exchange_strong(self, nullptr);
  }

  Result<void> open(const RtAudio::StreamParameters& params, uint32_t rate, RtAudio::Api api) {
    RtAudio::StreamParameters out = params;
    unsigned frames = kOutputBlockFrames;
    RtAudio::StreamOptions options;
    if (api == RtAudio::LINUX_ALSA) {
      options.flags |= RTAUDIO_ALSA_USE_DEFAULT;
      options.numberOfBuffers = kAlsaPeriods;
    } else {
      frames = std::max(1u, rate / kPulseBlocksPerSecond);
      options.numberOfBuffers = kPulseBlocks;
    }
    options.streamName = "Vesko Studio";
    g_stream.store(this);
    starting_.store(true);
    try {
      audio_->openStream(&out, nullptr, RTAUDIO_FLOAT32, rate, &frames, &RtStream::on_data, this,
                         &options, &RtStream::on_error);
    } catch (const RtAudioError& e) {
      starting_.store(false);
      return Err(e.getMessage());
    }
    starting_.store(false);
    if (!audio_->isStreamOpen()) return Err(take_pending("the stream did not open"));
    return {};
  }

  uint32_t sample_rate() const override {
    try {
      return audio_->isStreamOpen() ? audio_->getStreamSampleRate() : 0;
    } catch (const RtAudioError&) {
      return 0;
    }
  }

  Result<void> start() override {
    starting_.store(true);
    try {
      audio_->startStream();
    } catch (const RtAudioError& e) {
      starting_.store(false);
      return Err(e.getMessage());
    }
    if (!audio_->isStreamRunning()) {
      starting_.store(false);
      return Err(take_pending("the stream did not start"));
    }
    running_.store(true);
    starting_.store(false);
    return {};
  }

 private:
  static int on_data(void* out, void*, unsigned frames, double, RtAudioStreamStatus status,
                     void* user) {
    auto* self = static_cast<RtStream*>(user);
    float* samples = static_cast<float*>(out);
    const size_t count = size_t{frames} * self->channels_;
    if (self->failed_.load()) {
      // After a failed write the layer would call again at once, for ever:
      // abort, so its thread waits until the stream is closed.
      std::memset(samples, 0, count * sizeof(float));
      return 2;
    }
    if (self->health_.on_block((status & RTAUDIO_OUTPUT_UNDERFLOW) != 0) ==
        StreamHealth::Said::Underrun) {
      self->tell_underrun();
    }
    if (!self->realtime_asked_) {
      self->realtime_asked_ = true;
      request_realtime();
    }
    self->data_(std::span<float>(samples, count));
    return 0;
  }

  static void on_error(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::DEBUG_WARNING) return;
    RtStream* self = g_stream.load();
    if (!self) return;
    if (self->starting_.load()) {
      std::lock_guard lock(self->pending_mutex_);
      if (self->pending_.empty()) self->pending_ = text;
      return;
    }
    if (!self->running_.load()) return;
    if (type == RtAudioError::WARNING) {
      // A warning while running is about a write: one the layer recovered from,
      // or one failed write, leaves the stream running.
      switch (self->health_.on_warning(text)) {
        case StreamHealth::Said::Underrun:
          self->tell_underrun();
          return;
        case StreamHealth::Said::Nothing:
          return;
        case StreamHealth::Said::Failed:
          break;
      }
    }
    if (self->failed_.exchange(true)) return;
    self->error_(text);
  }

  void tell_underrun() {
    if (underrun_) underrun_();
  }

  std::string take_pending(const char* fallback) {
    std::lock_guard lock(pending_mutex_);
    std::string text = pending_.empty() ? std::string(fallback) : pending_;
    pending_.clear();
    return text;
  }

  std::unique_ptr<RtAudio> audio_;
  unsigned channels_;
  DataCallback data_;
  ErrorCallback error_;
  UnderrunCallback underrun_;
  StreamHealth health_;
  std::atomic<bool> starting_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  bool realtime_asked_ = false;  // the layer's thread only
  std::mutex pending_mutex_;
  std::string pending_;  // an error reported through the callback while opening or starting
};

// The device-level settings RtAudio needs to open the chosen output.
class RtDevice : public OutputDevice {
 public:
  RtDevice(RtAudio::Api api, unsigned device_id, RtAudio::DeviceInfo info)
      : api_(api), device_id_(device_id), info_(std::move(info)) {}

  Result<OutputConfig> default_output_config() override {
    if (!info_.probed) return Err("device could not be probed");
    // No output channels: the output thread refuses the device.
    if (info_.outputChannels == 0) return OutputConfig{0, 0, SampleFormat::F32};
    uint32_t rate = info_.preferredSampleRate;
    if (rate == 0 && !info_.sampleRates.empty()) rate = info_.sampleRates.back();
    if (rate == 0) return Err("no sample rate");
    // The library converts to the device's own format; the stream is always F32.
    return OutputConfig{std::min(info_.outputChannels, 2u), rate, SampleFormat::F32};
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(unsigned channels, uint32_t sample_rate,
                                                            DataCallback data, ErrorCallback error,
                                                            UnderrunCallback underrun) override {
    std::unique_ptr<RtAudio> audio;
    try {
      audio = std::make_unique<RtAudio>(api_);
      audio->showWarnings(false);
    } catch (const RtAudioError& e) {
      return Err(e.getMessage());
    }
    // The threads the open starts (the sound server client's I/O thread and
    // the layer's callback thread) inherit the scheduling of this one.
    request_realtime();
    auto stream = std::make_unique<RtStream>(std::move(audio), channels, std::move(data),
                                             std::move(error), std::move(underrun));
    RtAudio::StreamParameters params;
    params.deviceId = device_id_;
    params.nChannels = channels;
    params.firstChannel = 0;
    auto opened = stream->open(params, sample_rate, api_);
    if (!opened.ok()) return std::move(opened).take_error();
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  RtAudio::Api api_;
  unsigned device_id_;
  RtAudio::DeviceInfo info_;
};

bool api_compiled(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

// The layer's own default output device, or none when it lists no device.
std::unique_ptr<OutputDevice> layer_default_output(RtAudio::Api api) {
  try {
    RtAudio audio(api);
    audio.showWarnings(false);
    const unsigned count = audio.getDeviceCount();
    if (count == 0) return nullptr;
    unsigned id = audio.getDefaultOutputDevice();
    if (id >= count) return nullptr;
    RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
    return std::make_unique<RtDevice>(api, id, std::move(info));
  } catch (const RtAudioError&) {
    return nullptr;
  }
}

class RtHost : public AudioHost {
 public:
  std::unique_ptr<OutputDevice> default_output_device() override {
    snd_lib_error_set_handler(&silent_alsa_handler);
    // Only ask RtAudio's PulseAudio layer once a server has answered: it would
    // otherwise try to start one.
    if (api_compiled(RtAudio::LINUX_PULSE) && pulse_server_has_default_sink()) {
      if (auto device = layer_default_output(RtAudio::LINUX_PULSE)) return device;
    }
    if (!api_compiled(RtAudio::LINUX_ALSA)) return nullptr;
    // The stream is opened on ALSA's "default" whatever the listed device.
    return layer_default_output(RtAudio::LINUX_ALSA);
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_system_audio_host() {
  return std::make_unique<RtHost>();
}

}  // namespace vesko
