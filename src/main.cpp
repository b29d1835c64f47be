// The headless program: runs the start-up steps that need no window.
#include "db/library.hpp"
#include "workers/decode_worker.hpp"

int main(int argc, char** argv) {
  vesko::run_decode_worker_if_asked(argc, argv);
  auto dir = vesko::app_data_dir();
  if (!dir.ok()) vesko::fatal_startup(dir.error());
  auto library = vesko::open_library(dir.value());
  if (!library.ok()) vesko::fatal_startup(library.error());
  return 0;
}
