#include "engine/audio_output.hpp"

#include <unistd.h>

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

void run_audio_output(AudioHost& host, std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                      std::shared_ptr<Mixer> mixer, const std::function<void()>& park) {
  std::unique_ptr<OutputDevice> device = host.default_output_device();
  if (!device) {
    write_audio_line("[audio] no output device available — decks will be silent");
    return;
  }
  auto config = device->default_output_config();
  if (!config.ok()) {
    write_audio_line("[audio] could not read default output config — decks will be silent");
    return;
  }
  auto state = std::make_shared<MixState>(std::move(deck_a), std::move(deck_b), std::move(mixer),
                                          config->channels);
  if (config->format != SampleFormat::F32) {
    std::string line = "[audio] device default format is ";
    line += sample_format_name(config->format);
    line += ", only F32 output is wired up — decks will be silent";
    write_audio_line(line);
    return;
  }
  auto stream = device->build_output_stream(
      config->channels, config->sample_rate,
      [state](std::span<float> out) { mix_output_callback(*state, out); },
      [](std::string_view error) { output_error_callback(error); });
  if (!stream.ok()) {
    write_audio_line("[audio] failed to build stream: " + stream.error());
    return;
  }
  auto started = stream.value()->start();
  if (!started.ok()) {
    write_audio_line("[audio] failed to start stream: " + started.error());
    return;  // the stream is dropped here
  }
  park();
}

void audio_output_thread(std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                         std::shared_ptr<Mixer> mixer, bool null_audio) {
  std::unique_ptr<AudioHost> host = null_audio ? make_null_audio_host() : make_system_audio_host();
  run_audio_output(*host, std::move(deck_a), std::move(deck_b), std::move(mixer),
                   [] { park_forever(); });
}

}  // namespace vesko
