// Restarting the program: the new process starts only once this one has exited,
// so the audio device, the MIDI ports and the library are free for it.
#pragma once

#include <string>
#include <vector>

#include "lib/result.hpp"

namespace vesko {

// Forks a waiter that keeps only the standard streams, waits until this process
// has exited, then runs `program` with `argv`. The caller then ends the process.
// When `program` can't be run and `restore_from` names a file (the program kept
// from before an update), that file is put back over `program` and run instead:
// at once, with the error returned, when the new file is not executable; in the
// waiter, with a line on the terminal, when its exec fails.
// Error: "cannot restart: {program}: {reason}", with "; the previous program was
// put back" when it was.
Result<void> start_after_exit(const std::string& program, const std::vector<std::string>& argv,
                              const std::string& restore_from = "");

// The path of the running executable; after an in-place update, the new file.
Result<std::string> current_executable();

}  // namespace vesko
