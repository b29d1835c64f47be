#include "shell/run_app.hpp"
#include "workers/decode_worker.hpp"

int main(int argc, char** argv) {
  vesko::run_decode_worker_if_asked(argc, argv);
  vesko::run_app();
}
