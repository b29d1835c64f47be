#include "commands/text_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/utf8.hpp"

namespace vesko {

namespace {

constexpr const char* kNulInPath = "strings passed to WinAPI cannot contain NULs";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kShortWrite = "failed to write whole buffer";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string os_error_text(int error_number) {
  char buf[256];
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> read_text_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err(kNulInPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Err(kNotRegular);

  // Non-blocking, so a path swapped for a FIFO after the check can't hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Err(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return Err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Err(kNotRegular);

  std::string data;
  data.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (got == 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  if (!valid_utf8(data)) return Err(kInvalidUtf8);
  return data;
}

Result<void> write_text_file(const std::string& path, const std::string& contents) {
  if (path.find('\0') != std::string::npos) return Err(kNulInPath);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) return Err(os_error_text(errno));
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t put = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (put == 0) return Err(kShortWrite);
    done += static_cast<size_t>(put);
  }
  return ok();
}

}  // namespace vesko
