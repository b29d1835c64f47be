// The MIDI layer as the controller link uses it: port lists with names that may
// be unreadable, an output connection that sends, and an input connection that
// hands every message to its handler. The RtMidi implementation talks to the
// ALSA sequencer; tests use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace vesko {

// One port of a listing. `index` is the port's place in the MIDI layer's
// enumeration, which is how it is opened.
struct MidiPort {
  unsigned index = 0;
  std::optional<std::string> name;  // none when the name could not be read
};

// An open output connection; dropping it closes it.
class MidiOutput {
 public:
  virtual ~MidiOutput() = default;
  // Sends one message. Failures are swallowed: LED feedback is best effort.
  virtual void send(std::span<const uint8_t> message) = 0;
};

// What an input connection calls for each incoming message, one at a time, on
// the MIDI layer's delivery thread. The connection owns it.
class MidiInputHandler {
 public:
  virtual ~MidiInputHandler() = default;
  virtual void on_message(double timestamp, std::span<const uint8_t> message) = 0;
};

// An open input connection; dropping it closes it and its handler.
class MidiInput {
 public:
  virtual ~MidiInput() = default;
};

class MidiBackend {
 public:
  virtual ~MidiBackend() = default;
  // Ports in enumeration order; empty when there is no MIDI system at all.
  virtual std::vector<MidiPort> input_ports() = 0;
  virtual std::vector<MidiPort> output_ports() = 0;
  // Opens under `name` (the connection's client and port name). A failure is the
  // MIDI layer's error text.
  virtual Result<std::unique_ptr<MidiOutput>> open_output(const MidiPort& port,
                                                          std::string_view name) = 0;
  // Asks for every kind of message (no filtering). The handler is in place before
  // the port opens; when the open fails it is dropped with everything it owns.
  virtual Result<std::unique_ptr<MidiInput>> open_input(
      const MidiPort& port, std::string_view name, std::unique_ptr<MidiInputHandler> handler) = 0;
};

// The ALSA sequencer through RtMidi. Stateless: every call opens its own clients,
// so it may be used from any thread.
MidiBackend& system_midi_backend();

// Whether the ALSA sequencer device can be opened. Without it RtMidi and
// alsa-lib would print their own errors, so no client is created then.
bool alsa_sequencer_available();

}  // namespace vesko
