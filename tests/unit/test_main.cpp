// The unit tests' main: the test program can also serve as a decode worker, so
// the tests exercise the same worker processes as the program.
#include <gtest/gtest.h>

#include "workers/decode_worker.hpp"

int main(int argc, char** argv) {
  vesko::run_decode_worker_if_asked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
