// The system's audio output over RtAudio: PulseAudio when a server with a
// default sink answers, else ALSA's "default" device. RtAudio's warnings and
// alsa-lib's own messages are silenced, so only the output thread's "[audio] "
// lines reach standard error.

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>
#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "engine/audio_backend.hpp"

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

class RtStream;
// RtAudio's error callback carries no user data; there is one stream per process.
std::atomic<RtStream*> g_stream{nullptr};

class RtStream : public OutputStream {
 public:
  RtStream(std::unique_ptr<RtAudio> audio, unsigned channels, DataCallback data,
           ErrorCallback error)
      : audio_(std::move(audio)),
        channels_(channels),
        data_(std::move(data)),
        error_(std::move(error)) {}
  ~RtStream() override {
    try {
      if (audio_->isStreamOpen()) audio_->closeStream();
    } catch (const RtAudioError&) {
    }
    RtStream* self = this;
    g_stream.compare_exchange_strong(self, nullptr);
  }

  Result<void> open(const RtAudio::StreamParameters& params, uint32_t rate, bool alsa_default) {
    RtAudio::StreamParameters out = params;
    unsigned frames = kOutputBlockFrames;
    RtAudio::StreamOptions options;
    if (alsa_default) options.flags |= RTAUDIO_ALSA_USE_DEFAULT;
    options.streamName = "Vesko Studio";
    g_stream.store(this);
    try {
      audio_->openStream(&out, nullptr, RTAUDIO_FLOAT32, rate, &frames, &RtStream::on_data, this,
                         &options, &RtStream::on_error);
    } catch (const RtAudioError& e) {
      return Err(e.getMessage());
    }
    if (!audio_->isStreamOpen()) return Err(take_pending("the stream did not open"));
    return {};
  }

  Result<void> start() override {
    starting_.store(true);
    try {
      audio_->startStream();
    } catch (const RtAudioError& e) {
      starting_.store(false);
      return Err(e.getMessage());
    }
    starting_.store(false);
    if (!audio_->isStreamRunning()) return Err(take_pending("the stream did not start"));
    pending_.clear();
    return {};
  }

 private:
  static int on_data(void* out, void*, unsigned frames, double, RtAudioStreamStatus, void* user) {
    // An underflow is reported in the status and is no error.
    auto* self = static_cast<RtStream*>(user);
    self->data_(std::span<float>(static_cast<float*>(out), size_t{frames} * self->channels_));
    return 0;
  }

  static void on_error(RtAudioError::Type type, const std::string& text) {
    // Warnings (underruns and the like) are not errors of the stream.
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
    RtStream* self = g_stream.load();
    if (!self) return;
    if (self->starting_.load()) {
      if (self->pending_.empty()) self->pending_ = text;
      return;
    }
    self->error_(text);
  }

  std::string take_pending(const char* fallback) {
    std::string text = pending_.empty() ? std::string(fallback) : pending_;
    pending_.clear();
    return text;
  }

  std::unique_ptr<RtAudio> audio_;
  unsigned channels_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> starting_{false};
  std::string pending_;  // an error reported through the callback while starting
};

// The device-level settings RtAudio needs to open the chosen output.
class RtDevice : public OutputDevice {
 public:
  RtDevice(RtAudio::Api api, unsigned device_id, std::optional<PulseSink> pulse)
      : api_(api), device_id_(device_id), pulse_(pulse) {}

  Result<OutputConfig> default_output_config() override {
    if (pulse_) {
      if (pulse_->channels == 0 || pulse_->rate == 0) return Err("no sample specification");
      return OutputConfig{std::min(pulse_->channels, 2u), pulse_->rate, SampleFormat::F32};
    }
    try {
      RtAudio audio(api_);
      audio.showWarnings(false);
      RtAudio::DeviceInfo info = audio.getDeviceInfo(device_id_);
      if (!info.probed || info.outputChannels == 0) return Err("device could not be probed");
      uint32_t rate = info.preferredSampleRate;
      if (rate == 0 && !info.sampleRates.empty()) rate = info.sampleRates.back();
      if (rate == 0) return Err("no sample rate");
      // The library converts to the device's own format; the stream is always F32.
      return OutputConfig{std::min(info.outputChannels, 2u), rate, SampleFormat::F32};
    } catch (const RtAudioError& e) {
      return Err(e.getMessage());
    }
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(unsigned channels, uint32_t sample_rate,
                                                            DataCallback data,
                                                            ErrorCallback error) override {
    std::unique_ptr<RtAudio> audio;
    try {
      audio = std::make_unique<RtAudio>(api_);
      audio->showWarnings(false);
    } catch (const RtAudioError& e) {
      return Err(e.getMessage());
    }
    auto stream =
        std::make_unique<RtStream>(std::move(audio), channels, std::move(data), std::move(error));
    RtAudio::StreamParameters params;
    params.deviceId = device_id_;
    params.nChannels = channels;
    params.firstChannel = 0;
    auto opened = stream->open(params, sample_rate, api_ == RtAudio::LINUX_ALSA);
    if (!opened.ok()) return std::move(opened).take_error();
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  RtAudio::Api api_;
  unsigned device_id_;
  std::optional<PulseSink> pulse_;
};

bool api_compiled(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

class RtHost : public AudioHost {
 public:
  std::unique_ptr<OutputDevice> default_output_device() override {
    snd_lib_error_set_handler(&silent_alsa_handler);
    if (api_compiled(RtAudio::LINUX_PULSE)) {
      if (auto sink = find_pulse_default_sink()) {
        // RtAudio's PulseAudio layer has one device, the server's default sink.
        return std::make_unique<RtDevice>(RtAudio::LINUX_PULSE, 0, sink);
      }
    }
    if (!api_compiled(RtAudio::LINUX_ALSA)) return nullptr;
    try {
      RtAudio audio(RtAudio::LINUX_ALSA);
      audio.showWarnings(false);
      unsigned count = audio.getDeviceCount();
      for (unsigned id = 0; id < count; ++id) {
        RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
        if (info.name == "default") {
          return std::make_unique<RtDevice>(RtAudio::LINUX_ALSA, id, std::nullopt);
        }
      }
    } catch (const RtAudioError&) {
    }
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_system_audio_host() {
  return std::make_unique<RtHost>();
}

}  // namespace vesko
