#include "linux/process_restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesko {
namespace {

namespace fs = std::filesystem;

// The old process holds an exclusive lock, as it would hold the audio device;
// the new one reports whether it could take the lock when it started.
TEST(ProcessRestart, NewProcessStartsOnlyOnceTheOldOneHasExited) {
  fs::path dir = fs::temp_directory_path() / ("vesko-restart-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string lock = (dir / "device").string();
  const std::string result = (dir / "result").string();
  const std::string script = "if flock -n 9; then echo free; else echo busy; fi 9>>'" + lock +
                             "' >'" + result + ".tmp' && mv '" + result + ".tmp' '" + result + "'";

  pid_t old = fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    int fd = open(lock.c_str(), O_CREAT | O_RDWR, 0600);  // inherited by the waiter unless dropped
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    if (!start_after_exit("/bin/sh", {"sh", "-c", script}).ok()) _exit(3);
    usleep(300 * 1000);  // the new process must not have started meanwhile
    _exit(fs::exists(result) ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(old, &status, 0), old);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: lock, 3: start_after_exit, 4: started too early";

  std::string text;
  // A safety bound only: the new process writes its answer as soon as it runs.
  for (int i = 0; i < 2400 && !fs::exists(result); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream(result) >> text;
  EXPECT_EQ(text, "free");
  fs::remove_all(dir);
}

TEST(ProcessRestart, MissingProgramIsRefusedAtOnce) {
  Result<void> r = start_after_exit("/nonexistent/vesko-studio", {"vesko-studio"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot restart: /nonexistent/vesko-studio: No such file or directory");
}

}  // namespace
}  // namespace vesko
