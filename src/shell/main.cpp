#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "linux/gpu.hpp"
#include "shell/run_app.hpp"
#include "workers/decode_worker.hpp"

int main(int argc, char** argv) {
  // glibc gives each thread that allocates at the same time as another an
  // arena of its own, up to eight per core, and keeps what is freed in each for
  // that arena's next use: with the command, decoding and WebKit threads, the
  // pieces of every track loaded pile up in dozens of arenas over a night.
  // A few arenas are enough for threads that mostly wait.
  mallopt(M_ARENA_MAX, 4);
  // glibc raises its mmap threshold to the size of each large block freed, up
  // to 32 MB, and its trim threshold to twice that: after the first track, the
  // tens of megabytes a load passes through (the decoding workers' parts, the
  // waveform's copies) come from the thread arenas instead, whose heaps keep up
  // to 64 MB each resident for good once freed, since malloc_trim leaves a
  // thread arena's top alone. Fixed thresholds keep every block of a megabyte
  // and more in a mapping of its own, returned when it is freed, and shrink an
  // arena's heap once 2 MB at its top are free.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // Started again as a decoding worker, the process never becomes the window.
  vesko::run_decode_worker_if_asked(argc, argv);
  // A pipe or socket whose reader went away fails its write with EPIPE, which
  // the writer reports; the signal would end the program instead.
  std::signal(SIGPIPE, SIG_IGN);
  // The window's one flag: started by WebKitWebDriver for an automated session.
  // Other arguments are ignored, as they always were.
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }
  if (!automation) {
    // WebKit opens a remote inspector port when these name one; a normal start
    // exposes nothing, so they only count under automation.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  vesko::paint_on_cpu_without_gpu();
  vesko::run_app(automation);
}
