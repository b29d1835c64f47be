// A render thread running flat out against seeks and loads from another
// thread: no move is ever undone by a write-back, a load's samples are seen
// whole, and (under ThreadSanitizer) nothing races.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/deck.hpp"
#include "support/deck_buffers.hpp"

namespace vesko {
namespace {

constexpr size_t kBlockFrames = 512;
constexpr uint32_t kOutputRate = 48000;  // the constant buffers' rate too
constexpr uint64_t kMaxStep = 538;       // frames one block advances at rate 1.05, rounded up

// Renders one block each time it is asked, on a thread of its own, so a test can
// land a move anywhere inside a render and still know how many renders followed.
class Renderer {
 public:
  explicit Renderer(Deck& deck) : deck_(deck), thread_([this] { run(); }) {}
  ~Renderer() {
    stop_.store(true);
    thread_.join();
  }
  // Starts one render and returns at once.
  void start() { asked_.fetch_add(1); }
  // Waits for every render asked for so far; false after ten seconds.
  bool wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done_.load() < asked_.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool render() {
    start();
    return wait();
  }
  float last_first_sample() const { return first_sample_.load(); }
  long torn() const { return torn_.load(); }

 private:
  void run() {
    std::vector<float> out(kBlockFrames * 2);
    long rendered = 0;
    while (!stop_.load()) {
      if (asked_.load() == rendered) {
        std::this_thread::yield();
        continue;
      }
      render_deck(deck_, out, 2, kOutputRate);
      // Every test buffer is constant: a block that mixes two values was torn.
      for (size_t i = 1; i < out.size() && out[0] != 0.0f; ++i) {
        if (out[i] != out[0] && out[i] != 0.0f) {
          ++torn_;
          break;
        }
      }
      first_sample_.store(out[0]);
      done_.store(++rendered);
    }
  }
  Deck& deck_;
  std::atomic<bool> stop_{false};
  std::atomic<long> asked_{0};
  std::atomic<long> done_{0};
  std::atomic<long> torn_{0};
  std::atomic<float> first_sample_{0.0f};
  std::thread thread_;
};

// A short, varying spin, so moves land early, late and inside renders.
void jitter(int i) {
  volatile int k = 0;
  while (k < (i * 37) % 200) k = k + 1;
}

// Frame for frame (a track at the output's rate) and through the interpolator
// (a 44.1 kHz track).
class SeeksDuringRenders : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SeeksDuringRenders, AreNeverUndone) {
  const uint32_t track_rate = GetParam();
  // Frames of the track one block advances at rate 1.05, rounded up.
  const auto max_step = static_cast<uint64_t>(
      std::ceil(kBlockFrames * 1.05 * track_rate / static_cast<double>(kOutputRate)));
  Deck deck;
  install_deck_buffer(deck, test::ramp_buffer(2000000, track_rate));
  deck.rate.store(1.05f);
  deck.playing.store(true);
  Renderer renderer(deck);
  for (int i = 0; i < 2000; ++i) {
    // Far apart, so a write-back of the old position is plain to see.
    const uint64_t target = (i % 2 ? 1500000 : 10000) + static_cast<uint64_t>(i);
    renderer.start();
    jitter(i);
    set_playhead(deck, target);
    ASSERT_TRUE(renderer.wait());
    ASSERT_TRUE(renderer.render());
    // The seek landed before, inside or after the first render; one or two
    // blocks have played from it since.
    const uint64_t pos = deck.position.load();
    ASSERT_GE(pos, target + max_step - 2) << "seek " << i;
    ASSERT_LE(pos, target + 2 * max_step) << "seek " << i;
  }
  EXPECT_TRUE(deck.playing.load());
}

INSTANTIATE_TEST_SUITE_P(TrackRates, SeeksDuringRenders, ::testing::Values(48000u, 44100u));

TEST(EngineConcurrency, LoadsDuringRendersStartTheNewTrackFromItsFirstFrame) {
  Deck deck;
  install_deck_buffer(deck, test::constant_buffer(20000, 0.5f));
  deck.rate.store(1.05f);
  deck.playing.store(true);
  Renderer renderer(deck);
  for (int i = 1; i <= 250; ++i) {
    // Half the loads come while the old track plays from its first frame.
    set_playhead(deck, i % 2 ? 0 : 15000);
    // Each track is one value of its own, so the render shows which one plays.
    const float value = static_cast<float>(i) / 1024.0f;
    DeckBuffer next = test::constant_buffer(20000, value);
    renderer.start();
    jitter(i);
    install_deck_buffer(deck, std::move(next));
    ASSERT_TRUE(renderer.wait());
    ASSERT_TRUE(renderer.render());
    const uint64_t pos = deck.position.load();
    ASSERT_LE(pos, 2 * kMaxStep) << "load " << i;
    ASSERT_EQ(renderer.last_first_sample(), value) << "load " << i;
    ASSERT_TRUE(deck.playing.load());
  }
  EXPECT_EQ(renderer.torn(), 0);
}

TEST(EngineConcurrency, ReturnsToStartAndLoadsFromTwoThreads) {
  Deck deck;
  install_deck_buffer(deck, test::constant_buffer(100000, 0.5f));
  deck.rate.store(1.5f);
  deck.playing.store(true);
  Renderer renderer(deck);
  std::atomic<bool> stop{false};
  // The controller's return to start, hammered while loads come in.
  std::thread controller([&] {
    while (!stop.load()) {
      set_playhead(deck, 0);
      std::this_thread::yield();
    }
  });
  for (int i = 1; i <= 80; ++i) {
    renderer.start();
    install_deck_buffer(deck, test::constant_buffer(50000 + static_cast<uint64_t>(i), 0.125f));
    ASSERT_TRUE(renderer.wait());
  }
  stop.store(true);
  controller.join();
  ASSERT_TRUE(renderer.render());
  // A few blocks at most since the last return to start.
  EXPECT_LE(deck.position.load(), 2 * 768u);
  EXPECT_EQ(renderer.last_first_sample(), 0.125f);
  EXPECT_EQ(renderer.torn(), 0);
}

}  // namespace
}  // namespace vesko
