#include "midi/midi_commands.hpp"

namespace vesko {

std::vector<std::string> list_midi_input_names(MidiBackend& backend) {
  std::vector<std::string> names;
  for (auto& port : backend.input_ports()) {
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
  table.add({"midi_status", Mode::Sync, [](const AppStates& states, const JValue* a) {
               Args args("midi_status", states, a);
               auto status = args.status();
               if (args.failed()) return args.failure();
               return reply(Result<bool>(midi_status(*status)));
             }});
  table.add({"midi_ports", Mode::Async,
             [](const AppStates& states, const JValue* a) {
               Args args("midi_ports", states, a);
               if (args.failed()) return args.failure();
               return reply(Result<std::vector<std::string>>(list_midi_input_names()));
             },
             Lane::LockFree});
}

}  // namespace vesko
