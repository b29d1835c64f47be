// The program's run routine: assembles the shell, builds the application context
// on a thread of its own, and hands the main thread to the shell's loop.
#pragma once

namespace vesko {

// `automation`: let a WebDriver session drive the window (started with --automation).
[[noreturn]] void run_app(bool automation = false);

}  // namespace vesko
