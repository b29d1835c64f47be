#include "lib/states.hpp"

#include <algorithm>
#include <mutex>
#include <string>

namespace vesko {

// Publication with hazard slots: the real-time reader announces the buffer it is
// about to use in a slot of its own, then checks that it is still current. The
// writer swaps the pointer and frees an old buffer only once no slot names it,
// so the reader never waits, allocates or frees, and the writer never waits for
// the reader either: a buffer still in use is kept and freed on a later call.
// Freeing happens outside the writer's mutex, so a reader that falls back to
// load() never waits while a large buffer is unmapped.
namespace {
// The audio callback, the main thread and the command workers may all pin at once.
constexpr int kReaderSlots = 32;
}  // namespace

struct DeckBufferSlot::Impl {
  std::atomic<const DeckBuffer*> current{nullptr};
  std::atomic<bool> claimed[kReaderSlots] = {};
  std::atomic<const DeckBuffer*> hazard[kReaderSlots] = {};

  // Non-real-time side only.
  std::mutex mutex;
  std::shared_ptr<const DeckBuffer> current_owner;
  std::vector<std::shared_ptr<const DeckBuffer>> retired;
  std::atomic<bool> any_retired{false};  // `retired` is not empty

  bool in_use(const DeckBuffer* b) const {
    for (const auto& h : hazard) {
      if (h.load() == b) return true;
    }
    return false;
  }
  // Moves every retired buffer that no reader holds into `out`, to be freed by
  // the caller once it has released `mutex`. Caller holds `mutex`.
  void reclaim(std::vector<std::shared_ptr<const DeckBuffer>>& out) {
    auto keep =
        std::partition(retired.begin(), retired.end(),
                       [&](const std::shared_ptr<const DeckBuffer>& b) { return in_use(b.get()); });
    for (auto it = keep; it != retired.end(); ++it) out.push_back(std::move(*it));
    retired.erase(keep, retired.end());
    any_retired.store(!retired.empty());
  }
};

DeckBufferSlot::DeckBufferSlot() : impl_(std::make_unique<Impl>()) {}
DeckBufferSlot::~DeckBufferSlot() = default;

std::shared_ptr<const DeckBuffer> DeckBufferSlot::load() const {
  std::vector<std::shared_ptr<const DeckBuffer>> unused;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->retired.empty()) impl_->reclaim(unused);
  return impl_->current_owner;
  // `unused` is freed after the mutex is released (destroyed after `lock`).
}

void DeckBufferSlot::store(std::shared_ptr<const DeckBuffer> buffer) {
  std::vector<std::shared_ptr<const DeckBuffer>> unused;
  unused.reserve(1);
  std::lock_guard lock(impl_->mutex);
  // Room for the old buffer first, so nothing below can throw after the swap.
  impl_->retired.reserve(impl_->retired.size() + 1);
  impl_->current.store(buffer.get());
  std::shared_ptr<const DeckBuffer> old = std::move(impl_->current_owner);
  impl_->current_owner = std::move(buffer);
  if (old) impl_->retired.push_back(std::move(old));
  impl_->reclaim(unused);
}

bool DeckBufferSlot::has_buffer() const {
  return impl_->current.load() != nullptr;
}

bool DeckBufferSlot::is_current(const DeckBuffer* b) const {
  return impl_->current.load() == b;
}

DeckBufferSlot::View DeckBufferSlot::pin_or_load() const {
  // A buffer that a render still held when it was replaced is freed here, by the
  // next reader that finds the mutex free, rather than only at the next load.
  if (impl_->any_retired.load()) {
    std::vector<std::shared_ptr<const DeckBuffer>> unused;
    std::unique_lock lock(impl_->mutex, std::try_to_lock);
    if (lock.owns_lock()) impl_->reclaim(unused);
  }
  View view(pin());
  if (!view.pin_ && has_buffer()) view.shared_ = load();
  return view;
}

DeckBufferSlot::Pin DeckBufferSlot::pin() const {
  Impl& im = *impl_;
  for (int r = 0; r < kReaderSlots; ++r) {
    if (im.claimed[r].exchange(true, std::memory_order_acquire)) continue;
    const DeckBuffer* p = im.current.load();
    for (;;) {
      im.hazard[r].store(p);
      const DeckBuffer* q = im.current.load();
      if (q == p) break;
      p = q;
    }
    if (!p) {
      im.claimed[r].store(false, std::memory_order_release);
      return Pin(this, nullptr, -1);
    }
    return Pin(this, p, r);
  }
  // More simultaneous readers than slots: render silence rather than wait.
  return Pin(this, nullptr, -1);
}

DeckBufferSlot::Pin::Pin(Pin&& o) noexcept : slot_(o.slot_), buf_(o.buf_), reader_(o.reader_) {
  o.buf_ = nullptr;
  o.reader_ = -1;
}

DeckBufferSlot::Pin::~Pin() {
  if (reader_ < 0) return;
  Impl& im = *slot_->impl_;
  im.hazard[reader_].store(nullptr);
  im.claimed[reader_].store(false, std::memory_order_release);
}

std::string invalid_deck_text(unsigned deck) {
  return "invalid deck " + std::to_string(deck) + ": only 0 (A) and 1 (B) exist";
}

}  // namespace vesko
