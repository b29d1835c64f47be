// The decode workers' wire: small messages over a Unix sequenced-packet socket,
// with at most one memfd riding along for a large result. Readers check every
// length, so a garbled message is refused instead of trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace vesko::wire {

inline constexpr size_t kMaxMessage = 64 * 1024;

class Writer {
 public:
  template <class T>
  Writer& put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    buf_.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Writer& text(std::string_view s) {
    put(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    return *this;
  }
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  template <class T>
  bool get(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (rest_.size() < sizeof v) return false;
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return true;
  }
  bool text(std::string& s) {
    uint32_t n = 0;
    if (!get(n) || rest_.size() < n) return false;
    s.assign(rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// One message, with an optional descriptor. Both never raise SIGPIPE.
bool send_message(int sock, const std::string& bytes, int fd = -1);

enum class Received { Message, Closed, Failed };
// `fd` receives the descriptor that came along, or -1. A message that is too
// long, or carries more than one descriptor, is Failed (descriptors closed).
Received receive_message(int sock, std::string& bytes, int& fd);

// A sealed memfd holding `size` bytes from `data`, or -1.
int sealed_memfd(const void* data, size_t size);

// A memfd whose pages are set aside by a thread of its own while the result is
// still being computed, so that writing the result is only a copy: on some
// machines taking fresh pages costs more than the copy itself.
class StagedMemfd {
 public:
  explicit StagedMemfd(size_t expected_bytes);
  ~StagedMemfd();
  StagedMemfd(const StagedMemfd&) = delete;
  StagedMemfd& operator=(const StagedMemfd&) = delete;
  // Holds exactly `size` bytes from `data` and is sealed; the descriptor (the
  // caller's to close), or -1. Call once.
  int seal(const void* data, size_t size);

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A sealed memfd of exactly the size a reply claims: its writer can neither
// shrink nor change it while it is read. Read with pread into the caller's own
// memory; mapping its small shared pages and copying out of them was several
// times slower for a deck's buffer.
class SealedMemfd {
 public:
  // Takes `fd` (closed when refused); none unless sealed and of `size` bytes.
  static std::optional<SealedMemfd> of(int fd, size_t size);
  SealedMemfd(SealedMemfd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  SealedMemfd& operator=(SealedMemfd&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(size_, o.size_);
    return *this;
  }
  SealedMemfd(const SealedMemfd&) = delete;
  ~SealedMemfd();
  size_t size() const { return size_; }
  // Copies all of it to `dst`.
  bool read_all(void* dst) const { return read(dst, 0, size_); }
  // Copies `bytes` of it from `offset` on to `dst`.
  bool read(void* dst, size_t offset, size_t bytes) const;

 private:
  SealedMemfd(int fd, size_t size);
  int fd_;
  size_t size_;
};

// The most bytes of answers' memfds this program held at once since the last
// reset: what the workers' answers take together (for tests).
size_t sealed_bytes_peak();
void reset_sealed_bytes_peak();

}  // namespace vesko::wire
