// What a running harness's decode workers are doing, read from /proc.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "workers/decode_worker.hpp"

namespace vesko::test {

// The decode workers of a running harness: its children in the worker role.
inline std::vector<pid_t> worker_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(std::string(kDecodeWorkerFlag) + '\0') != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The system call a process waits in, or -1.
inline long current_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long n = -1;
  return in >> n ? n : -1;
}

template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Waits until one of the program's workers sits in the hang hook's pause():
// the decode that a --decoder-hang-on path asked for has begun. Answers that
// worker.
inline pid_t wait_for_a_hung_worker(pid_t program) {
  constexpr long kPause = 34;  // x86-64
  pid_t hung = -1;
  wait_until([&] {
    for (pid_t p : worker_children(program)) {
      if (current_syscall(p) == kPause) hung = p;
    }
    return hung > 0;
  });
  return hung;
}

// Waits until the program's main thread sleeps on a futex, as the harness
// does once its input has ended and only the calls still running keep it.
inline void wait_for_main_thread_to_wait(pid_t program) {
  constexpr long kFutex = 202;  // x86-64
  wait_until([&] { return current_syscall(program) == kFutex; });
}

}  // namespace vesko::test
