// The controller watcher: looks for the DDJ-FLX4 ports every 3 seconds until
// its input opens, then holds the connection for the rest of the process.
// It reports only through "[midi] " lines on standard error.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "lib/states.hpp"
#include "midi/controller.hpp"
#include "midi/midi_backend.hpp"

namespace vesko {

inline constexpr const char* kMidiNoInputLine =
    "[midi] no DDJ-FLX4 input port found — controller not connected, MIDI control inactive";
inline constexpr const char* kMidiNoOutputLine =
    "[midi] no DDJ-FLX4 output port found — LED feedback inactive";
inline constexpr const char* kMidiConnectedLine = "[midi] DDJ-FLX4 connected";
inline constexpr const char* kMidiKeepWatchingLine =
    "[midi] will keep watching for a controller — plug it in any time, no restart needed";

// The connection names, used as both client and port names.
inline constexpr const char* kMidiInputName = "vesko-studio-in";
inline constexpr const char* kMidiOutputName = "vesko-studio-out";

using MidiLineSink = std::function<void(std::string_view line)>;

// Writes one line (and its newline) to standard error in a single write.
void write_midi_line(std::string_view line);

// One attempt: find the ports, open the LED output and reset both play LEDs,
// open the input with fresh halves. On success writes the connected line, sets
// `status` and answers the open input connection; otherwise null.
std::unique_ptr<MidiInput> connect_controller(MidiBackend& backend,
                                              const ControllerTargets& targets, MidiStatus& status,
                                              const MidiLineSink& write);

// Attempts until one connects, writing the keep-watching line once after the
// first failed attempt. `wait_before_retry` runs between attempts (3 seconds in
// the program); it answers false to give up, which only tests do.
std::unique_ptr<MidiInput> watch_for_controller(MidiBackend& backend,
                                                const ControllerTargets& targets,
                                                MidiStatus& status, const MidiLineSink& write,
                                                const std::function<bool()>& wait_before_retry);

// The watcher thread's body. Never returns.
[[noreturn]] void midi_watch_thread(std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                                    std::shared_ptr<Mixer> mixer,
                                    std::shared_ptr<MidiStatus> status,
                                    std::shared_ptr<PlayLog> play_log,
                                    std::shared_ptr<LoadedIds> loaded_ids,
                                    std::shared_ptr<AudioOutputStatus> audio);

}  // namespace vesko
