/*
 * Repeats one connection attempt until the controller's input opens, then parks the thread that
 * owns it. An attempt finds the input port, tries to open an LED output, and moves that output
 * into the handler given to the input, so one returned pointer keeps the whole chain alive. A
 * missing or failed output costs only the LEDs, while a missing or failed input ends the attempt
 * with null.
 */
#include "midi/midi_watch.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace vesko {

void write_midi_line(std::string_view line) {
  // Joined first because two separate writes could let another thread's output fall between the
  // text and its newline.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::unique_ptr<MidiInput> connect_controller(MidiBackend& backend,
                                              const ControllerTargets& targets, MidiStatus& status,
                                              const MidiLineSink& write) {
  // Checked before any output is opened, so an attempt without an input port sends nothing to the
  // LEDs.
  auto input_port = find_controller_port(backend.input_ports());
  if (!input_port) {
    write(kMidiNoInputLine);
    return nullptr;
  }

  // Chosen by name alone: nothing ties the output to the input's device.
  std::unique_ptr<MidiOutput> led;
  if (auto output_port = find_controller_port(backend.output_ports())) {
    auto opened = backend.open_output(*output_port, kMidiOutputName);
    if (opened.ok()) {
      led = std::move(opened.value());
    } else {
      write("[midi] found a DDJ-FLX4 output port but could not connect: " + opened.error() +
            " — LED feedback inactive");
    }
  } else {
    write(kMidiNoOutputLine);
  }
  if (led) {
    // A MIDI note-on with velocity 0, which counts as note-off: note 0x0B on the first channel
    // here, on the second below.
    static constexpr uint8_t kLedOffA[3] = {0x90, 0x0B, 0x00};
    static constexpr uint8_t kLedOffB[3] = {0x91, 0x0B, 0x00};
    led->send(kLedOffA);
    led->send(kLedOffB);
  }

  // A failed open drops the handler, and the LED output with it.
  auto handler = std::make_unique<ControllerInput>(targets, std::move(led));
  auto input = backend.open_input(*input_port, kMidiInputName, std::move(handler));
  if (!input.ok()) {
    write("[midi] failed to open DDJ-FLX4 input connection: " + input.error());
    return nullptr;
  }
  write(kMidiConnectedLine);
  // Set only once the input is open; a failed attempt leaves it untouched.
  status.connected.store(true);
  return std::move(input.value());
}

std::unique_ptr<MidiInput> watch_for_controller(MidiBackend& backend,
                                                const ControllerTargets& targets,
                                                MidiStatus& status, const MidiLineSink& write,
                                                const std::function<bool()>& wait_before_retry) {
  bool told_keep_watching = false;
  for (;;) {
    // Each pass lists the ports again, which is how a controller plugged in later is found.
    if (auto input = connect_controller(backend, targets, status, write)) return input;
    if (!told_keep_watching) {
      write(kMidiKeepWatchingLine);
      told_keep_watching = true;
    }
    if (!wait_before_retry()) return nullptr;
  }
}

void midi_watch_thread(std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                       std::shared_ptr<Mixer> mixer, std::shared_ptr<MidiStatus> status,
                       std::shared_ptr<PlayLog> play_log, std::shared_ptr<LoadedIds> loaded_ids,
                       std::shared_ptr<AudioOutputStatus> audio) {
  ControllerTargets targets{{std::move(deck_a), std::move(deck_b)},
                            std::move(mixer),
                            std::move(play_log),
                            std::move(loaded_ids),
                            std::move(audio)};
  // This wait always answers true, so the loop can end only with an open input, never null.
  auto input = watch_for_controller(system_midi_backend(), targets, *status, &write_midi_line, [] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return true;
  });
  // Connected for good: the thread holds the input (and the LED output inside
  // it) until the process ends.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace vesko
