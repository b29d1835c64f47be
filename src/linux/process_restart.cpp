#include "linux/process_restart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vesko {

namespace {

Err restart_error(const std::string& program, int err) {
  return Err("cannot restart: " + program + ": " + std::strerror(err));
}

void write_all(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

Result<void> start_after_exit(const std::string& program, const std::vector<std::string>& argv,
                              const std::string& restore_from) {
  if (access(program.c_str(), X_OK) != 0) {
    int err = errno;
    if (!restore_from.empty() && rename(restore_from.c_str(), program.c_str()) == 0) {
      return Err("cannot restart: " + program + ": " + std::strerror(err) +
                 "; the previous program was put back");
    }
    return restart_error(program, err);
  }

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return restart_error(program, errno);
  // The read end sits above the standard streams so the child can keep it alone.
  int rd = fcntl(p[0], F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(p[0]);
  if (rd < 0) {
    close(p[1]);
    return restart_error(program, saved);
  }

  pid_t pid = fork();
  if (pid < 0) {
    saved = errno;
    close(rd);
    close(p[1]);
    return restart_error(program, saved);
  }
  if (pid == 0) {
    // Drop every inherited descriptor (device, ports, database, our pipe's
    // write end) so nothing of the old process outlives it here.
    if (rd > 3) close_range(3, static_cast<unsigned>(rd - 1), 0);
    close_range(static_cast<unsigned>(rd + 1), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char c;
    for (;;) {
      ssize_t n = read(rd, &c, 1);
      if (n == 0) break;  // every write end is closed: the old process has exited
      if (n < 0 && errno != EINTR) break;
    }
    close(rd);
    execv(program.c_str(), args.data());
    const char* why = strerrordesc_np(errno);
    write_all(2, "cannot restart: exec failed: ");
    write_all(2, program.c_str());
    write_all(2, ": ");
    write_all(2, why ? why : "unknown error");
    write_all(2, "\n");
    if (!restore_from.empty() && rename(restore_from.c_str(), program.c_str()) == 0) {
      write_all(2,
                "cannot restart: the update's program did not start; the previous program "
                "was put back and starts again\n");
      execv(program.c_str(), args.data());
      write_all(2, "cannot restart: exec failed: ");
      write_all(2, program.c_str());
      write_all(2, "\n");
    }
    _exit(127);
  }
  close(rd);
  // The write end stays open (close-on-exec) until this process ends.
  return ok();
}

Result<std::string> current_executable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Err("cannot restart: /proc/self/exe: " + ec.message());
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    std::string replaced = path.substr(0, path.size() - kDeleted.size());
    if (std::filesystem::exists(replaced, ec)) return replaced;
  }
  return path;
}

}  // namespace vesko
