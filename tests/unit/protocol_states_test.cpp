// The shared states: start values from the set-up hook, and the deck buffer's
// publication between a loader and the real-time reader.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/setup.hpp"

namespace vesko {
namespace {

// mkdtemp writes the unique suffix over the X's in place, so the template is a writable array, and
// its text is copied into a path before the array goes away.
std::filesystem::path temp_dir() {
  char tmpl[] = "/tmp/vesko-states-XXXXXX";
  char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? std::filesystem::path(d) : std::filesystem::path("/tmp");
}

TEST(ProtocolStates, SetupHookCreatesStatesWithStartValues) {
  auto root = temp_dir();
  SetupOptions options;
  // Neither level exists yet, so the hook has to create the parent directory too before library.db
  // can be opened.
  options.data_dir = root / "nested" / "studio.vesko.deck";
  options.start_audio = false;
  options.start_midi = false;
  AppStates s = setup_hook(options);
  EXPECT_TRUE(std::filesystem::exists(*options.data_dir / "library.db"));

  // The members are dereferenced from here on, so a missing one has to end the test instead of
  // crashing it.
  ASSERT_TRUE(s.decks && s.mixer && s.status && s.loaded_ids && s.db);
  for (const auto& deck : *s.decks) {
    ASSERT_TRUE(deck);
    EXPECT_EQ(deck->buffer.load(), nullptr);
    EXPECT_FALSE(deck->buffer.pin());
    EXPECT_EQ(deck->position.load(), 0u);
    EXPECT_EQ(deck->fraction.load(), 0.0f);
    EXPECT_EQ(deck->rate.load(), 1.0f);
    EXPECT_EQ(deck->level.load(), 1.0f);
    EXPECT_FALSE(deck->playing.load());
  }
  // Two pointers to one deck would pass the loop above, so the decks are also compared with each
  // other.
  EXPECT_NE((*s.decks)[0], (*s.decks)[1]);
  EXPECT_EQ(s.mixer->gain_a.load(), 1.0f);
  EXPECT_EQ(s.mixer->gain_b.load(), 1.0f);
  EXPECT_EQ(s.mixer->crossfader.load(), 0.5f);
  EXPECT_EQ(s.loaded_ids->at(0).load(), -1);
  EXPECT_EQ(s.loaded_ids->at(1).load(), -1);
  EXPECT_FALSE(s.status->connected.load());

  auto guard = s.db->lock();
  ASSERT_TRUE(guard.ok()) << guard.error();
  // sqlite_master lists the schema, so a count of 1 shows that the track table was created and not
  // just an empty file.
  auto st = guard->conn().prepare("SELECT count(*) FROM sqlite_master WHERE name='track'");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->step().ok());
  EXPECT_EQ(st->int64(0), 1);
  std::filesystem::remove_all(root);
}

TEST(ProtocolStates, InvalidDeckText) {
  EXPECT_EQ(invalid_deck_text(2), "invalid deck 2: only 0 (A) and 1 (B) exist");
  EXPECT_EQ(invalid_deck_text(255), "invalid deck 255: only 0 (A) and 1 (B) exist");
}

// A buffer whose every sample is its generation, counting its frees.
std::shared_ptr<const DeckBuffer> make_buffer(float gen, size_t frames, std::atomic<int>& freed) {
  auto* b = new DeckBuffer;
  // Two samples a frame: samples.size() == frames * 2 is the rule the concurrent readers check.
  b->samples.assign(frames * 2, gen);
  b->frames = frames;
  b->sample_rate = 44100;
  // The deleter keeps a reference to the counter, so freed has to be declared before the slot and
  // outlive it.
  return std::shared_ptr<const DeckBuffer>(b, [&freed](const DeckBuffer* p) {
    delete p;
    ++freed;
  });
}

TEST(ProtocolStates, PinnedBufferOutlivesItsReplacement) {
  std::atomic<int> freed{0};
  DeckBufferSlot slot;
  slot.store(make_buffer(1, 4, freed));
  {
    auto pin = slot.pin();
    ASSERT_TRUE(pin);
    slot.store(make_buffer(2, 8, freed));  // never waits for the reader
    EXPECT_EQ(freed, 0);                   // still in use
    EXPECT_EQ(pin->samples[0], 1.0f);
    EXPECT_EQ(pin->frames, 4u);
    auto fresh = slot.pin();  // a second reader sees the new one
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->frames, 8u);
  }
  // Freed by the next non-real-time call, never by the reader.
  EXPECT_EQ(freed, 0);
  // load() is such a call: it drops the first buffer, whose pin has gone, and freed goes from 0 to
  // 1.
  EXPECT_EQ(slot.load()->frames, 8u);
  EXPECT_EQ(freed, 1);

  auto moved_from = slot.pin();
  auto moved = std::move(moved_from);
  // Retires the 8-frame buffer while moved still pins it, so freed stays at 1 and the data stays
  // readable.
  slot.store(nullptr);
  EXPECT_EQ(moved->frames, 8u);
  EXPECT_EQ(freed, 1);
  EXPECT_FALSE(slot.pin());
  EXPECT_EQ(slot.load(), nullptr);
  { auto gone = std::move(moved); }
  // The slot is already empty; this store is here to collect the buffer that the block above let
  // go.
  slot.store(nullptr);
  EXPECT_EQ(freed, 2);
}

TEST(ProtocolStates, ConcurrentLoadsNeverTearOrFreeAPinnedBuffer) {
  std::atomic<int> freed{0};
  auto slot = std::make_unique<DeckBufferSlot>();
  std::atomic<bool> stop{false};
  std::atomic<long> renders{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto pin = slot->pin();
        // A reader may get here before the first store, when there is nothing to pin.
        if (!pin) continue;
        float gen = pin->samples[0];
        if (pin->samples.size() != pin->frames * 2) ++torn;
        for (float s : pin->samples) {
          if (s != gen) ++torn;
        }
        ++renders;
      }
    });
  }
  constexpr int kLoads = 3000;
  for (int i = 1; i <= kLoads; ++i) {
    // Lengths run from 64 frames (i = 7) to 160 (i = 6), so neighbouring loads differ in size as
    // well as in value.
    slot->store(make_buffer(static_cast<float>(i), 64 + static_cast<size_t>(i % 7) * 16, freed));
    if (i % 3 == 0) (void)slot->load();
  }
  // Keep loading until the readers have rendered a fair amount alongside.
  for (int i = 0; renders.load() < 2000 && i < 1000000; ++i) {
    slot->store(make_buffer(static_cast<float>(i), 32, freed));
  }
  stop = true;
  // The readers use the slot until they end, so they are joined before it is reset.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  int created_before_reset = freed.load();
  slot.reset();
  EXPECT_GT(freed.load(), created_before_reset);  // the current one and any retired ones
}

}  // namespace
}  // namespace vesko
