// The shared states handed to commands and background threads. Every field is
// its own atomic value; nothing updates two fields as one unit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace vesko {

// One decoded track in memory, never changed once built.
struct DeckBuffer {
  std::vector<float> samples;  // interleaved stereo (L, R per frame)
  uint64_t frames = 0;
  uint32_t sample_rate = 0;
};

// Publishes a deck's buffer so the audio callback reads it without ever waiting.
// (std::atomic<std::shared_ptr> in libstdc++ 12 takes a lock.)
class DeckBufferSlot {
 public:
  DeckBufferSlot();
  ~DeckBufferSlot();
  DeckBufferSlot(const DeckBufferSlot&) = delete;
  DeckBufferSlot& operator=(const DeckBufferSlot&) = delete;

  // Non-real-time side: the current buffer (shared), or null when empty.
  std::shared_ptr<const DeckBuffer> load() const;
  // Non-real-time side: installs a new buffer (or null). Never waits for the callback.
  // An old buffer is freed here or by a later load() or store(), once no Pin holds it.
  void store(std::shared_ptr<const DeckBuffer> buffer);

  // Either side, lock-free: whether a buffer is installed, and whether `b` is the
  // installed one (by identity only; `b` is never dereferenced).
  bool has_buffer() const;
  bool is_current(const DeckBuffer* b) const;

  // Real-time side: pins the current buffer for one render without allocating,
  // locking or freeing. The pointer stays valid until the Pin is destroyed. With
  // more simultaneous pins than reader slots it gives an empty Pin rather than
  // wait; non-real-time readers use pin_or_load() instead.
  class Pin {
   public:
    Pin(Pin&& o) noexcept;
    ~Pin();
    const DeckBuffer* get() const { return buf_; }
    explicit operator bool() const { return buf_ != nullptr; }
    const DeckBuffer* operator->() const { return buf_; }

   private:
    friend class DeckBufferSlot;
    Pin(const DeckBufferSlot* slot, const DeckBuffer* buf, int reader)
        : slot_(slot), buf_(buf), reader_(reader) {}
    const DeckBufferSlot* slot_;
    const DeckBuffer* buf_;
    int reader_;
  };
  Pin pin() const;

  // Non-real-time readers: a pin when a reader slot is free, else a shared reference.
  // Never waits for the writer's mutex; frees replaced buffers that no render holds.
  class View {
   public:
    const DeckBuffer* get() const { return pin_ ? pin_.get() : shared_.get(); }
    explicit operator bool() const { return get() != nullptr; }
    const DeckBuffer* operator->() const { return get(); }

   private:
    friend class DeckBufferSlot;
    explicit View(Pin pin) : pin_(std::move(pin)) {}
    Pin pin_;
    std::shared_ptr<const DeckBuffer> shared_;
  };
  View pin_or_load() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline uint32_t float_bits(float f) {
  uint32_t u;
  static_assert(sizeof u == sizeof f);
  __builtin_memcpy(&u, &f, sizeof u);
  return u;
}
inline float bits_float(uint32_t u) {
  float f;
  __builtin_memcpy(&f, &u, sizeof f);
  return f;
}

// A float kept as its bit pattern in an atomic word (sequentially consistent).
class AtomicF32 {
 public:
  explicit AtomicF32(float v = 0.0f) : bits_(float_bits(v)) {}
  float load() const { return bits_float(bits_.load()); }
  void store(float v) { bits_.store(float_bits(v)); }
  float exchange(float v) { return bits_float(bits_.exchange(float_bits(v))); }

 private:
  std::atomic<uint32_t> bits_;
};

struct Deck {
  DeckBufferSlot buffer;
  std::atomic<uint64_t> position{0};  // whole frames
  AtomicF32 fraction{0.0f};
  AtomicF32 rate{1.0f};
  AtomicF32 level{1.0f};
  std::atomic<bool> playing{false};
};

using Decks = std::array<std::shared_ptr<Deck>, 2>;

struct Mixer {
  AtomicF32 gain_a{1.0f};
  AtomicF32 gain_b{1.0f};
  AtomicF32 crossfader{0.5f};
};

struct LoadedIds {
  std::atomic<int64_t> deck_a{-1};
  std::atomic<int64_t> deck_b{-1};
  std::atomic<int64_t>& at(size_t deck) { return deck == 0 ? deck_a : deck_b; }
};

struct MidiStatus {
  std::atomic<bool> connected{false};
};

// "invalid deck {}: only 0 (A) and 1 (B) exist"
std::string invalid_deck_text(unsigned deck);

}  // namespace vesko
