// Restarting the program: the new process starts only once this one has exited,
// so the audio device, the MIDI ports and the library are free for it.
#pragma once

#include <string>
#include <vector>

#include "lib/result.hpp"

namespace vesko {

// Forks a waiter that keeps only the standard streams, waits until this process
// has exited, then runs `program` with `argv`. The caller then ends the process.
// Error: "cannot restart: {program}: {reason}".
Result<void> start_after_exit(const std::string& program, const std::vector<std::string>& argv);

// The path of the running executable; after an in-place update, the new file.
Result<std::string> current_executable();

}  // namespace vesko
