#include "commands/text_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <stdexcept>
#include <system_error>

#include "commands/backup.hpp"
#include "commands/utf8.hpp"

namespace vesko {

namespace {

constexpr const char* kNulInPath = "strings passed to WinAPI cannot contain NULs";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kShortWrite = "failed to write whole buffer";
constexpr const char* kLiveLibrary = "refusing to overwrite the live library";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string file_too_large(off_t size) {
  return "file too large to read (" + std::to_string(size) + " bytes)";
}

Result<void> write_all(int fd, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t put = ::write(fd, contents.data() + done, contents.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (put == 0) return Err(kShortWrite);
    done += static_cast<size_t>(put);
  }
  return ok();
}

// The file a write lands in, links resolved: the replacement is renamed over
// it, so writing through a link keeps the link.
Result<std::filesystem::path> resolved_target(const std::string& path) {
  if (path.empty()) return Err(os_error_text(ENOENT));
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return Err(os_error_text(ec.value()));
  return p;
}

// The live database and its -wal and -shm: by device and inode through any
// link, as the backup refuses them; by path when the target does not exist yet.
bool is_live_library(const std::filesystem::path& target, const struct stat* st,
                     const std::string& database) {
  if (database.empty()) return false;
  if (st && live_files_of(database).contains(st->st_dev, st->st_ino)) return true;
  std::error_code ec;
  const std::filesystem::path db = std::filesystem::weakly_canonical(database, ec);
  if (ec) return false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (target == std::filesystem::path(db.string() + suffix)) return true;
  }
  return false;
}

// A new file beside `target`, created with the usual 0666 less the umask.
Result<std::pair<int, std::filesystem::path>> create_temporary(
    const std::filesystem::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::filesystem::path dir = target.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".vesko-write-%016llx",
                  static_cast<unsigned long long>(rng()));
    std::filesystem::path temp = dir / name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return std::make_pair(fd, std::move(temp));
    if (errno != EEXIST) return Err(os_error_text(errno));
  }
  return Err(os_error_text(EEXIST));
}

}  // namespace

std::string os_error_text(int error_number) {
  char buf[256];
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

int write_refusal(const std::string& path, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return EACCES;
  // Permissions, access lists and a read-only mount, for the effective user.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

Result<std::string> read_text_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err(kNulInPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(os_error_text(errno));
  // A folder opens, and its first read answers what it is.
  if (S_ISDIR(st.st_mode)) return Err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Err(kNotRegular);

  // Non-blocking, so a path swapped for a FIFO after the check can't hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Err(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return Err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Err(kNotRegular);

  // Not even attempted when the machine's memory could never hold it.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0 &&
      static_cast<uintmax_t>(st.st_size) >
          static_cast<uintmax_t>(pages) * static_cast<uintmax_t>(page_size)) {
    return Err(file_too_large(st.st_size));
  }
  std::string data;
  char chunk[65536];
  try {
    data.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    for (;;) {
      ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Err(os_error_text(errno));
      }
      if (got == 0) break;
      data.append(chunk, static_cast<size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    return Err(file_too_large(st.st_size));
  } catch (const std::length_error&) {
    return Err(file_too_large(st.st_size));
  }
  if (!valid_utf8(data)) return Err(kInvalidUtf8);
  return data;
}

Result<void> write_text_file(const std::string& path, const std::string& contents,
                             const std::string& live_database) {
  if (path.find('\0') != std::string::npos) return Err(kNulInPath);
  auto target = resolved_target(path);
  if (!target.ok()) return std::move(target).take_error();

  // Only looked at, never opened: a FIFO or a device is refused at once.
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Err(os_error_text(errno));
  if (exists && S_ISDIR(st.st_mode)) return Err(os_error_text(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) return Err(kNotRegular);
  if (is_live_library(*target, exists ? &st : nullptr, live_database)) return Err(kLiveLibrary);
  // The replacement is renamed over the file, which the folder alone would
  // allow; a file its user may not write is refused as its open would be.
  if (exists) {
    if (const int refused = write_refusal(target->string(), st)) return Err(os_error_text(refused));
  }

  // Written whole and flushed beside the target, then renamed over it: the
  // path holds either the old file or the new one, never a torn write.
  auto temp = create_temporary(*target);
  if (!temp.ok()) return std::move(temp).take_error();
  Fd fd(temp->first);
  const std::filesystem::path& temp_path = temp->second;
  auto fail = [&](std::string text) -> Result<void> {
    ::unlink(temp_path.c_str());
    return Err(std::move(text));
  };
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd.get(), contents); !written.ok()) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  if (::rename(temp_path.c_str(), target->c_str()) != 0) return fail(os_error_text(errno));
  // The rename itself is durable once the folder is flushed; best effort.
  Fd folder(::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return ok();
}

}  // namespace vesko
