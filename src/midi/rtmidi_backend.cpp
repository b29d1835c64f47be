// The MIDI layer on RtMidi's ALSA sequencer API. RtMidi prints its errors to
// standard error unless an error callback is set, and alsa-lib prints its own
// when the sequencer device is missing; so the device is checked before any
// client is made and every RtMidi object gets a callback at once, leaving the
// controller link's "[midi] " lines the only output.
#include <fcntl.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "midi/midi_backend.hpp"

namespace vesko {

namespace {

// The first error an RtMidi object reports; warnings (an unreadable port name,
// say) are not failures.
struct ErrorSink {
  std::string text;
};

void record_error(RtMidiError::Type type, const std::string& text, void* user) {
  if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
  auto* sink = static_cast<ErrorSink*>(user);
  if (sink && sink->text.empty()) sink->text = text.empty() ? "unknown MIDI error" : text;
}

bool alsa_api_compiled() {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), RtMidi::LINUX_ALSA) != apis.end();
}

bool midi_system_ready() {
  static const bool compiled = alsa_api_compiled();
  return compiled && alsa_sequencer_available();
}

constexpr const char* kNoSequencer = "the ALSA sequencer is not available";

template <class Port>
std::vector<MidiPort> list_ports(const char* client_name) {
  std::vector<MidiPort> ports;
  if (!midi_system_ready()) return ports;
  try {
    ErrorSink errors;  // outlives the client, which may report into it
    Port midi(RtMidi::LINUX_ALSA, client_name);
    midi.setErrorCallback(&record_error, &errors);
    unsigned count = midi.getPortCount();
    ports.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      std::string name = midi.getPortName(i);
      // RtMidi answers an empty name for a port it cannot read.
      ports.push_back({i, name.empty() ? std::nullopt : std::optional<std::string>(name)});
    }
  } catch (const std::exception&) {
    // A client that could not be made has no ports.
  }
  return ports;
}

class RtOutput final : public MidiOutput {
 public:
  void send(std::span<const uint8_t> message) override {
    try {
      out->sendMessage(message.data(), message.size());
    } catch (const std::exception&) {
    }
  }
  ErrorSink errors;
  std::unique_ptr<RtMidiOut> out;
};

void deliver(double timestamp, std::vector<unsigned char>* message, void* user) {
  if (!message || !user) return;
  try {
    static_cast<MidiInputHandler*>(user)->on_message(timestamp, {message->data(), message->size()});
  } catch (...) {
    // Nothing may unwind into the MIDI layer's thread; a database lock held by
    // the handler is poisoned as it unwinds.
  }
}

class RtInput final : public MidiInput {
 public:
  explicit RtInput(std::unique_ptr<MidiInputHandler> h) : handler(std::move(h)) {}
  // Members go in reverse: the port closes (and its thread stops) before the
  // handler, and the output it owns, are dropped.
  std::unique_ptr<MidiInputHandler> handler;
  ErrorSink errors;
  std::unique_ptr<RtMidiIn> in;
};

std::string open_error(const ErrorSink& errors, const char* fallback) {
  return errors.text.empty() ? std::string(fallback) : errors.text;
}

class RtMidiBackend final : public MidiBackend {
 public:
  std::vector<MidiPort> input_ports() override { return list_ports<RtMidiIn>("vesko-studio-in"); }
  std::vector<MidiPort> output_ports() override {
    return list_ports<RtMidiOut>("vesko-studio-out");
  }

  Result<std::unique_ptr<MidiOutput>> open_output(const MidiPort& port,
                                                  std::string_view name) override {
    if (!midi_system_ready()) return Err(kNoSequencer);
    auto conn = std::make_unique<RtOutput>();
    try {
      conn->out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, std::string(name));
      conn->out->setErrorCallback(&record_error, &conn->errors);
      conn->out->openPort(port.index, std::string(name));
    } catch (const std::exception& e) {
      return Err(e.what());
    }
    if (!conn->errors.text.empty() || !conn->out->isPortOpen()) {
      return Err(open_error(conn->errors, "the output port could not be opened"));
    }
    return std::unique_ptr<MidiOutput>(std::move(conn));
  }

  Result<std::unique_ptr<MidiInput>> open_input(
      const MidiPort& port, std::string_view name,
      std::unique_ptr<MidiInputHandler> handler) override {
    if (!midi_system_ready()) return Err(kNoSequencer);
    auto conn = std::make_unique<RtInput>(std::move(handler));
    try {
      conn->in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, std::string(name));
      conn->in->setErrorCallback(&record_error, &conn->errors);
      conn->in->setCallback(&deliver, conn->handler.get());
      conn->in->ignoreTypes(false, false, false);
      conn->in->openPort(port.index, std::string(name));
    } catch (const std::exception& e) {
      return Err(e.what());
    }
    if (!conn->errors.text.empty() || !conn->in->isPortOpen()) {
      return Err(open_error(conn->errors, "the input port could not be opened"));
    }
    return std::unique_ptr<MidiInput>(std::move(conn));
  }
};

}  // namespace

bool alsa_sequencer_available() {
  int fd = ::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

MidiBackend& system_midi_backend() {
  static RtMidiBackend backend;
  return backend;
}

}  // namespace vesko
