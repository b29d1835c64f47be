// The set-up hook: data directory, library, shared states, background threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace vesko {

struct SetupOptions {
  // Data directory to use instead of the XDG one (the test harness sets it).
  std::optional<std::filesystem::path> data_dir;
  bool start_audio = true;  // the audio output thread
  bool start_midi = true;   // the controller watcher thread
  bool null_audio = false;  // audio through the device-less test backend
  // Read what the first search needs while the page is still loading (the
  // program's window sets it).
  bool read_search_ahead = false;
};

// Runs the hook on the calling thread. Every failure prints its fixed message to
// standard error and ends the process with status 101.
AppStates setup_hook(const SetupOptions& options);

// Hands one call to the command table: synchronous commands answer before this
// returns, asynchronous ones later from a worker of their lane's pool (a command
// with a starter first acts here, then answers when its work is done). `respond`
// is called exactly once.
// Returns false (without calling `respond`) when no command has that name; the
// caller then answers "Command {} not found".
bool dispatch_command(const AppStates& states, std::string name, std::shared_ptr<JValue> args,
                      std::function<void(Reply)> respond);
// The same against a given table (tests register entries of their own).
bool dispatch_command(const CommandTable& table, const AppStates& states, std::string name,
                      std::shared_ptr<JValue> args, std::function<void(Reply)> respond);

// Arguments read only where the command runs (see ArgsSource).
bool dispatch_command(const AppStates& states, std::string name, ArgsSource args,
                      std::function<void(Reply)> respond);
bool dispatch_command(const CommandTable& table, const AppStates& states, std::string name,
                      ArgsSource args, std::function<void(Reply)> respond);

// Runs one entry's wrapper on the calling thread. A fault that escapes the body
// (an exception) is written to standard error and answered "internal error: {what}";
// a database lock held by the body is poisoned as it unwinds.
Reply run_command(const CommandEntry& entry, const AppStates& states, const JValue* args);

// Threads of the worker pool that runs the asynchronous commands that may wait
// for the database lock.
size_t command_pool_threads();
// Threads of the pool that runs those that never take it (midi_ports,
// read_text_file, write_text_file).
size_t lock_free_pool_threads();

// Starts a detached, unnamed thread with the default stack size. When the system
// refuses, ends the program with "failed to spawn thread: {error}" (status 101).
void spawn_detached_thread(std::function<void()> body);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

}  // namespace vesko
