// A MIDI layer in memory: fixed port lists, scripted open failures, and a log of
// every open, send and close in the order they happened. The open input's
// handler can be fed messages as if the controller sent them.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "midi/midi_backend.hpp"

namespace vesko::test {

class FakeMidi final : public MidiBackend {
 public:
  std::vector<MidiPort> inputs;
  std::vector<MidiPort> outputs;
  std::optional<std::string> output_error;  // the next opens of an output fail so
  std::optional<std::string> input_error;   // the next opens of an input fail so
  // "open out #2 vesko-studio-out", "send 90 0b 00", "close out", "open in #0
  // vesko-studio-in", "close in".
  std::vector<std::string> events;
  MidiInputHandler* handler = nullptr;  // of the input that is open, if any

  std::vector<MidiPort> input_ports() override { return inputs; }
  std::vector<MidiPort> output_ports() override { return outputs; }

  Result<std::unique_ptr<MidiOutput>> open_output(const MidiPort& port,
                                                  std::string_view name) override {
    if (output_error) return Err(*output_error);
    events.push_back("open out #" + std::to_string(port.index) + " " + std::string(name));
    return std::unique_ptr<MidiOutput>(std::make_unique<Output>(this));
  }

  Result<std::unique_ptr<MidiInput>> open_input(const MidiPort& port, std::string_view name,
                                                std::unique_ptr<MidiInputHandler> h) override {
    if (input_error) return Err(*input_error);
    events.push_back("open in #" + std::to_string(port.index) + " " + std::string(name));
    return std::unique_ptr<MidiInput>(std::make_unique<Input>(this, std::move(h)));
  }

  // Delivers one message to the open input.
  void deliver(std::vector<uint8_t> message) {
    if (handler) handler->on_message(0.0, message);
  }

  // The sends logged since the last call, as "90 0b 7f" texts.
  std::vector<std::string> take_sends() {
    std::vector<std::string> sends;
    for (size_t i = taken_; i < events.size(); ++i) {
      if (events[i].rfind("send ", 0) == 0) sends.push_back(events[i].substr(5));
    }
    taken_ = events.size();
    return sends;
  }

 private:
  struct Output final : MidiOutput {
    explicit Output(FakeMidi* f) : fake(f) {}
    ~Output() override { fake->events.push_back("close out"); }
    void send(std::span<const uint8_t> message) override {
      std::string text = "send";
      for (uint8_t b : message) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        text += hex;
      }
      fake->events.push_back(text);
    }
    FakeMidi* fake;
  };
  struct Input final : MidiInput {
    Input(FakeMidi* f, std::unique_ptr<MidiInputHandler> h) : fake(f), handler(std::move(h)) {
      fake->handler = handler.get();
    }
    ~Input() override {
      fake->handler = nullptr;
      handler.reset();
      fake->events.push_back("close in");
    }
    FakeMidi* fake;
    std::unique_ptr<MidiInputHandler> handler;
  };
  size_t taken_ = 0;
};

}  // namespace vesko::test
