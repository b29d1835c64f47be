/*
 * Moves decode requests and replies between processes as single packets, and large results as
 * sealed memfds whose descriptors ride along. A writer fills a memfd, either at once or through a
 * staged one whose pages a thread takes early, then seals it and sends the descriptor. The
 * receiver wraps that descriptor in an owner that checks seals and size before reading. Those
 * owners add their sizes to two process-wide atomic counters, which yield the peak.
 */
#include "workers/wire.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vesko::wire {

bool send_message(int sock, const std::string& bytes, int fd) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

Received receive_message(int sock, std::string& bytes, int& fd) {
  fd = -1;
  bytes.resize(kMaxMessage);
  iovec iov{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for four descriptors although one is allowed, so that a second one is received, counted
  // and closed below.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ECONNRESET ? Received::Closed : Received::Failed;
  int fds_seen = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The count comes from the header's length: on 64-bit Linux, two descriptors give (24 - 16) /
    // 4 = 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (fds_seen++ == 0) {
        fd = got;
      } else {
        ::close(got);
      }
    }
  }
  const bool garbled = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || fds_seen > 1;
  // A closed peer reads as zero bytes, so an empty message without a descriptor counts as Closed
  // too.
  if (n == 0 && fds_seen == 0) return Received::Closed;
  if (garbled) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return Received::Failed;
  }
  bytes.resize(static_cast<size_t>(n));
  return Received::Message;
}

namespace {

std::atomic<size_t> sealed_held{0};
std::atomic<size_t> sealed_peak{0};

int new_memfd() {
  return ::memfd_create("vesko-decoded", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// Writes the bytes at offset 0, cuts the file to their length and seals it;
// closes `fd` and answers -1 on failure.
int fill_and_seal(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  // Staging may have made the file longer than the result; the cut must come before the seals,
  // which forbid any change of size.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  while (ok && done < size) {
    const ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, or the loop would never end.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok =
      ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int sealed_memfd(const void* data, size_t size) {
  const int fd = new_memfd();
  return fd < 0 ? -1 : fill_and_seal(fd, data, size);
}

StagedMemfd::StagedMemfd(size_t expected_bytes) {
  fd_ = new_memfd();
  if (fd_ < 0 || expected_bytes == 0) return;
  thread_ = std::thread([fd = fd_, expected_bytes] {
    // Failure only means the pages are taken later, by the write.
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(expected_bytes));
  });
}

StagedMemfd::~StagedMemfd() {
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

int StagedMemfd::seal(const void* data, size_t size) {
  // The thread's fallocate can extend the file, so it must finish before the file is cut to `size`
  // and sealed.
  if (thread_.joinable()) thread_.join();
  const int fd = fd_;
  fd_ = -1;
  return fd < 0 ? sealed_memfd(data, size) : fill_and_seal(fd, data, size);
}

std::optional<SealedMemfd> SealedMemfd::of(int fd, size_t size) {
  // Growth need not be sealed off, since reads stay within the size checked here.
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_WRITE;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & kNeeded) != kNeeded || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size) {
    ::close(fd);
    return std::nullopt;
  }
  return SealedMemfd(fd, size);
}

SealedMemfd::SealedMemfd(int fd, size_t size) : fd_(fd), size_(size) {
  const size_t held = sealed_held.fetch_add(size) + size;
  size_t peak = sealed_peak.load();
  // A failed exchange reloads `peak`, so the loop ends once this value is stored or another thread
  // has recorded one at least as high.
  while (held > peak && !sealed_peak.compare_exchange_weak(peak, held)) {
  }
}

SealedMemfd::~SealedMemfd() {
  // A moved-from object holds -1, so its bytes are subtracted only once, by the new owner.
  if (fd_ < 0) return;
  ::close(fd_);
  sealed_held.fetch_sub(size_);
}

size_t sealed_bytes_peak() {
  return sealed_peak.load();
}

void reset_sealed_bytes_peak() {
  // Restarts from what is still held, not from zero, as those bytes count towards the next peak.
  sealed_peak.store(sealed_held.load());
}

bool SealedMemfd::read(void* dst, size_t offset, size_t bytes) const {
  // Subtracting avoids the overflow `offset + bytes` could have: with size 100 and offset 60, 50
  // bytes are refused because only 40 remain.
  if (offset > size_ || bytes > size_ - offset) return false;
  char* p = static_cast<char*>(dst);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd_, p + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vesko::wire
