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

// Maps a sealed memfd of exactly `size` bytes read-only, so a writer can neither
// shrink it under the reader nor change it. Null when it is not such a memfd.
class Mapping {
 public:
  static std::optional<Mapping> of(int fd, size_t size);
  Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  Mapping& operator=(Mapping&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  Mapping(const Mapping&) = delete;
  ~Mapping();
  const void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Mapping(void* d, size_t s) : data_(d), size_(s) {}
  void* data_;
  size_t size_;
};

}  // namespace vesko::wire
