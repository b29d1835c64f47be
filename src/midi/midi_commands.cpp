/*
 * Offers two commands: one reports the connection flag from the shared status, the other lists
 * MIDI input names afresh on each call.
 */
#include "midi/midi_commands.hpp"

namespace vesko {

std::vector<std::string> list_midi_input_names(MidiBackend& backend) {
  std::vector<std::string> names;
  for (auto& port : backend.input_ports()) {
    // Unreadable names are skipped, so a position in the result need not match the port's index.
    if (port.name) names.push_back(std::move(*port.name));
  }
  return names;
}

std::vector<std::string> list_midi_input_names() {
  return list_midi_input_names(system_midi_backend());
}

bool midi_status(const MidiStatus& status) {
  return status.connected.load();
}

void register_midi_commands(CommandTable& table) {
  table.add(command<"midi_status", Mode::Sync, Takes<state::status>>(midi_status));
  table.add(command<"midi_ports", Mode::Async, Takes<>>([] { return list_midi_input_names(); },
                                                        Lane::LockFree));
}

}  // namespace vesko
