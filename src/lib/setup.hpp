// The set-up hook: data directory, library, shared states, background threads.
#pragma once

#include <filesystem>
#include <optional>

#include "lib/command.hpp"

namespace vesko {

struct SetupOptions {
  // Data directory to use instead of the XDG one (the test harness sets it).
  std::optional<std::filesystem::path> data_dir;
  bool start_audio = true;  // the audio output thread
  bool start_midi = true;   // the controller watcher thread
  bool null_audio = false;  // audio through the device-less test backend
};

// Runs the hook on the calling thread. Every failure prints its fixed message to
// standard error and ends the process with status 101.
AppStates setup_hook(const SetupOptions& options);

// Hands one call to the command table: synchronous commands answer before this
// returns, asynchronous ones later from a worker. `respond` is called exactly once.
// Returns false (without calling `respond`) when no command has that name; the
// caller then answers "Command {} not found".
bool dispatch_command(const AppStates& states, std::string name, std::shared_ptr<JValue> args,
                      std::function<void(Reply)> respond);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

}  // namespace vesko
