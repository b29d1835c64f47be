// The controller commands the page polls: `midi_status` and `midi_ports`.
#pragma once

#include <string>
#include <vector>

#include "lib/command.hpp"
#include "lib/states.hpp"
#include "midi/midi_backend.hpp"

namespace vesko {

// Names of every MIDI input port, in enumeration order; unreadable names are
// left out. Empty with no MIDI system. Never fails.
std::vector<std::string> list_midi_input_names(MidiBackend& backend);
std::vector<std::string> list_midi_input_names();

// Whether the controller has connected (never cleared once set).
bool midi_status(const MidiStatus& status);

// midi_status (synchronous, state `status`), midi_ports (asynchronous, no states).
void register_midi_commands(CommandTable& table);

}  // namespace vesko
