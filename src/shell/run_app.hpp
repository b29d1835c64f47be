// The program's run routine: assembles the shell, builds the application context
// on a thread of its own, and hands the main thread to the shell's loop.
#pragma once

namespace vesko {

[[noreturn]] void run_app();

}  // namespace vesko
