/*
 * Gathers the commands of the subsystems into one table, built on first use and shared by its
 * callers from then on.
 */
#include "commands/collection_commands.hpp"
#include "commands/library_commands.hpp"
#include "commands/scan_commands.hpp"
#include "lib/command.hpp"
#include "midi/midi_commands.hpp"
#include "playback/deck_commands.hpp"
#include "recording/recorded_sets.hpp"
#include "smart_crates/crate_feature_commands.hpp"
#include "timeline/set_plans.hpp"
#include "waveform/waveform.hpp"

namespace vesko {

// Each subsystem adds its commands here with one register_<group>_commands line.
void register_all_commands(CommandTable& table) {
  register_collection_commands(table);
  register_library_commands(table);
  register_scan_commands(table);
  register_waveform_commands(table);
  register_recording_commands(table);
  register_set_plan_commands(table);
  register_deck_commands(table);
  register_midi_commands(table);
  register_crate_feature_commands(table);
}

const CommandTable& command_table() {
  // Initialised once even when threads race here. It is const afterwards, so pointers from find()
  // stay valid while calls are queued. A name registered by two groups throws std::logic_error
  // from this first call.
  static const CommandTable table = [] {
    CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace vesko
