#include "commands/text_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesko {

namespace {

constexpr const char* kNulInPath = "strings passed to WinAPI cannot contain NULs";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kShortWrite = "failed to write whole buffer";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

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
