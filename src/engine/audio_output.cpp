#include "engine/audio_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "engine/mix.hpp"

namespace vesko {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

void write_audio_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void output_error_callback(std::string_view error) {
  std::string line = "[audio] stream error: ";
  line += error;
  write_audio_line(line);
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

constexpr std::string_view kAudioPrefix = "[audio] ";
constexpr std::string_view kSilentSuffix = " — decks will be silent";

// What the play paths say while no stream runs: the line without its prefix
// and its closing words.
std::string reason_of(std::string_view line) {
  if (line.substr(0, kAudioPrefix.size()) == kAudioPrefix) line.remove_prefix(kAudioPrefix.size());
  if (line.size() >= kSilentSuffix.size() &&
      line.substr(line.size() - kSilentSuffix.size()) == kSilentSuffix) {
    line.remove_suffix(kSilentSuffix.size());
  }
  return std::string(line);
}

// One stream's tie to the status: after its first failure it renders nothing,
// and the failure is reported once.
struct StreamLink {
  std::atomic<bool> failed{false};
  std::string error;  // written once, before `failed` is read as true by the thread
};

struct OpenedStream {
  std::unique_ptr<OutputStream> stream;
  std::shared_ptr<StreamLink> link;
};

// Opens the default device and starts one stream; on failure the "[audio] "
// line that says why.
Result<OpenedStream> open_output(AudioHost& host, const std::shared_ptr<Deck>& deck_a,
                                 const std::shared_ptr<Deck>& deck_b,
                                 const std::shared_ptr<Mixer>& mixer, AudioOutputStatus* status) {
  std::unique_ptr<OutputDevice> device = host.default_output_device();
  if (!device) return Err("[audio] no output device available — decks will be silent");
  auto config = device->default_output_config();
  if (!config.ok()) {
    return Err("[audio] could not read default output config — decks will be silent");
  }
  if (config->channels == 0) {
    return Err("[audio] the default output device has no output channels — decks will be silent");
  }
  auto state =
      std::make_shared<MixState>(deck_a, deck_b, mixer, config->channels, config->sample_rate);
  if (config->format != SampleFormat::F32) {
    std::string line = "[audio] device default format is ";
    line += sample_format_name(config->format);
    line += ", only F32 output is wired up — decks will be silent";
    return Err(line);
  }
  auto link = std::make_shared<StreamLink>();
  auto stream = device->build_output_stream(
      config->channels, config->sample_rate,
      [state, link](std::span<float> out) {
        if (link->failed.load(std::memory_order_relaxed)) {
          // Nothing is heard, so nothing moves: the decks go on from here.
          std::fill(out.begin(), out.end(), 0.0f);
          return;
        }
        mix_output_callback(*state, out);
      },
      [link, status](std::string_view error) {
        if (link->failed.load()) return;
        link->error = std::string(error);
        link->failed.store(true);
        if (status) {
          status->report_stream_error(error);
        } else {
          output_error_callback(error);
        }
      },
      [status] {
        if (status) status->count_underrun();
      });
  if (!stream.ok()) return Err("[audio] failed to build stream: " + stream.error());
  // Rendered for the rate the stream really runs at, before its first block.
  if (const uint32_t opened_at = stream.value()->sample_rate(); opened_at != 0) {
    state->output_rate.store(opened_at);
  }
  auto started = stream.value()->start();
  if (!started.ok()) {
    return Err("[audio] failed to start stream: " + started.error());  // the stream is dropped
  }
  return OpenedStream{std::move(stream.value()), std::move(link)};
}

}  // namespace

void run_audio_output(AudioHost& host, std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                      std::shared_ptr<Mixer> mixer, AudioOutputStatus& status,
                      const OutputLoopHooks& hooks) {
  auto opened = open_output(host, deck_a, deck_b, mixer, &status);
  if (!opened.ok()) {
    write_audio_line(opened.error());
    status.set_down(reason_of(opened.error()));
    return;
  }
  OpenedStream current = std::move(opened.value());
  for (;;) {
    status.set_running();
    // A failure reported before the status said running.
    if (current.link->failed.load()) status.set_down("stream error: " + current.link->error);
    hooks.park();
    if (status.running()) return;
    // Closed at once, so the layer's thread stops calling back.
    current = OpenedStream{};
    for (;;) {
      if (!hooks.wait_before_reopen || !hooks.wait_before_reopen()) return;
      auto again = open_output(host, deck_a, deck_b, mixer, &status);
      if (again.ok()) {
        current = std::move(again.value());
        break;
      }
      // Still none: the failure was told once; try again later.
    }
  }
}

void run_audio_output(AudioHost& host, std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                      std::shared_ptr<Mixer> mixer, const std::function<void()>& park) {
  AudioOutputStatus status;
  run_audio_output(host, std::move(deck_a), std::move(deck_b), std::move(mixer), status,
                   OutputLoopHooks{park, {}});
}

void audio_output_thread(std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                         std::shared_ptr<Mixer> mixer, std::shared_ptr<AudioOutputStatus> status,
                         bool null_audio) {
  std::unique_ptr<AudioHost> host = null_audio ? make_null_audio_host() : make_system_audio_host();
  OutputLoopHooks hooks;
  hooks.park = [&status] { status->wait_while_running(); };
  hooks.wait_before_reopen = [] {
    std::this_thread::sleep_for(kReopenInterval);
    return true;
  };
  run_audio_output(*host, std::move(deck_a), std::move(deck_b), std::move(mixer), *status, hooks);
  // Without a stream the thread has nothing left to do; the status keeps the reason.
}

}  // namespace vesko
