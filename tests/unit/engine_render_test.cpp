// Rendering one block of a deck: the copy at rate 1.0, interpolation, the end
// of the track, channel layouts, and playhead moves that land inside a render.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/deck.hpp"
#include "support/deck_buffers.hpp"

namespace vesko {
namespace {

using test::left_of;
using test::ramp_buffer;
using test::right_of;

constexpr float kGarbage = 7.0f;  // what `out` holds before the render
// The ramp buffers' rate: rendered for an output at the same rate, frames play
// as they are.
constexpr uint32_t kRampRate = 44100;

struct RenderCase {
  std::string name;
  uint64_t frames;  // of the buffer; 0: no buffer
  bool playing;
  float rate;
  uint64_t position;
  float fraction;
  unsigned channels;
  size_t out_len;
  std::vector<float> want;
  uint64_t want_position;
  float want_fraction;
  bool want_playing;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

// Frame k interpolated towards frame k + 1 by t.
float lerp_l(uint64_t k, float t) {
  return left_of(k + 1) * t + left_of(k) * (1.0f - t);
}
float lerp_r(uint64_t k, float t) {
  return right_of(k + 1) * t + right_of(k) * (1.0f - t);
}

std::vector<RenderCase> render_cases() {
  const float l0 = left_of(0), l1 = left_of(1), l2 = left_of(2), l3 = left_of(3);
  const float r0 = right_of(0), r1 = right_of(1), r2 = right_of(2), r3 = right_of(3);
  return {
      // A fraction left over from another rate does not affect a 1.0 copy.
      {"RateOneCopiesExactly",
       8,
       true,
       1.0f,
       1,
       0.5f,
       2,
       6,
       {l1, r1, l2, r2, l3, r3},
       4,
       0.5f,
       true},
      // 1.5: frame 0, half-way between 1 and 2, frame 3; the fraction carries on.
      {"RateOneAndAHalfInterpolates",
       8,
       true,
       1.5f,
       0,
       0.0f,
       2,
       6,
       {l0, r0, lerp_l(1, 0.5f), lerp_r(1, 0.5f), l3, r3},
       4,
       0.5f,
       true},
      // At 1.05 the last frame interpolates with itself; then the track has ended.
      {"LastFrameInterpolatesWithItself",
       4,
       true,
       1.05f,
       3,
       0.5f,
       2,
       4,
       {l3, r3, 0, 0},
       4,
       0.55f,
       false},
      {"EndMidBlockStopsTheDeck",
       4,
       true,
       1.0f,
       2,
       0.0f,
       2,
       8,
       {l2, r2, l3, r3, 0, 0, 0, 0},
       4,
       0.0f,
       false},
      {"PlayingAtTheEndGivesSilenceAndStops",
       4,
       true,
       1.0f,
       4,
       0.0f,
       2,
       4,
       {0, 0, 0, 0},
       4,
       0.0f,
       false},
      {"NotPlayingIsSilentAndStill", 8, false, 1.0f, 3, 0.25f, 2, 4, {0, 0, 0, 0}, 3, 0.25f, false},
      {"EmptyDeckIsSilent", 0, true, 1.0f, 0, 0.0f, 2, 4, {0, 0, 0, 0}, 0, 0.0f, true},
      {"MonoMixesLeftAndRight",
       8,
       true,
       1.0f,
       0,
       0.0f,
       1,
       2,
       {(l0 + r0) * 0.5f, (l1 + r1) * 0.5f},
       2,
       0.0f,
       true},
      {"FourChannelsGetSilenceBeyondTwo",
       8,
       true,
       1.0f,
       0,
       0.0f,
       4,
       8,
       {l0, r0, 0, 0, l1, r1, 0, 0},
       2,
       0.0f,
       true},
      {"SixChannelsGetSilenceBeyondTwo",
       8,
       true,
       1.0f,
       0,
       0.0f,
       6,
       12,
       {l0, r0, 0, 0, 0, 0, l1, r1, 0, 0, 0, 0},
       2,
       0.0f,
       true},
      {"PartialTrailingFrameIsZeroed",
       8,
       true,
       1.0f,
       0,
       0.0f,
       2,
       5,
       {l0, r0, l1, r1, 0},
       2,
       0.0f,
       true},
      // Half rate: each frame twice, the second time half-way to the next.
      {"HalfRateAdvancesEveryOtherFrame",
       8,
       true,
       0.5f,
       0,
       0.0f,
       1,
       3,
       {(l0 + r0) * 0.5f, (lerp_l(0, 0.5f) + lerp_r(0, 0.5f)) * 0.5f, (l1 + r1) * 0.5f},
       1,
       0.5f,
       true},
  };
}

class RenderDeck : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderDeck, Block) {
  const RenderCase& c = GetParam();
  Deck deck;
  if (c.frames) install_deck_buffer(deck, ramp_buffer(c.frames));
  deck.playing.store(c.playing);
  deck.rate.store(c.rate);
  deck.position.store(c.position);
  deck.fraction.store(c.fraction);

  std::vector<float> out(c.out_len, kGarbage);
  render_deck(deck, out, c.channels, kRampRate);
  ASSERT_EQ(out.size(), c.want.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << "sample " << i;
  EXPECT_EQ(deck.position.load(), c.want_position);
  EXPECT_FLOAT_EQ(deck.fraction.load(), c.want_fraction);
  EXPECT_EQ(deck.playing.load(), c.want_playing);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderDeck, ::testing::ValuesIn(render_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(EngineDeck, InstallRewindsAndKeepsPlayingAndRate) {
  Deck deck;
  install_deck_buffer(deck, ramp_buffer(100));
  deck.playing.store(true);
  deck.rate.store(1.25f);
  deck.level.store(0.3f);
  deck.position.store(40);
  deck.fraction.store(0.75f);

  install_deck_buffer(deck, ramp_buffer(10));
  EXPECT_EQ(deck.position.load(), 0u);
  EXPECT_EQ(deck.fraction.load(), 0.0f);
  EXPECT_EQ(deck.level.load(), 1.0f);
  EXPECT_TRUE(deck.playing.load());
  EXPECT_EQ(deck.rate.load(), 1.25f);
  auto view = deck.buffer.pin_or_load();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->frames, 10u);
}

// A load while a render holds the old buffer: the old one is freed by the next
// reader off the audio thread (the page's status poll), not only by the next load.
TEST(EngineDeck, BufferReplacedDuringARenderIsFreedByTheNextReader) {
  int freed = 0;
  auto counted = [&freed](uint64_t frames) {
    return std::shared_ptr<const DeckBuffer>(new DeckBuffer(ramp_buffer(frames)),
                                             [&freed](const DeckBuffer* b) {
                                               delete b;
                                               ++freed;
                                             });
  };
  DeckBufferSlot slot;
  slot.store(counted(4));
  {
    DeckBufferSlot::Pin rendering = slot.pin();
    slot.store(counted(8));
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(rendering->frames, 4u);
    EXPECT_EQ(slot.pin_or_load()->frames, 8u);
    EXPECT_EQ(freed, 0);  // still held by the render
  }
  EXPECT_EQ(slot.pin_or_load()->frames, 8u);
  EXPECT_EQ(freed, 1);
}

// Playhead moves that land between a render's reading of the playhead and its
// write-back.
struct DuringCase {
  std::string name;
  uint64_t start;  // position when the render begins
  enum { Seek, Load, BackToStart } action;
  uint64_t seek_to;
  uint64_t want_position;   // right after the render
  float want_first_sample;  // left sample of the next render's first frame
  bool want_playing;
};

void PrintTo(const DuringCase& c, std::ostream* os) {
  *os << c.name;
}

struct DuringContext {
  Deck* deck;
  const DuringCase* c;
};

void act(void* ctx) {
  auto* d = static_cast<DuringContext*>(ctx);
  switch (d->c->action) {
    case DuringCase::Seek:
      set_playhead(*d->deck, d->c->seek_to);
      break;
    case DuringCase::BackToStart:
      set_playhead(*d->deck, 0);
      break;
    case DuringCase::Load: {
      // The new track: every sample -0.5, so its frames are told apart.
      DeckBuffer b = test::constant_buffer(5000, -0.5f, kRampRate);
      install_deck_buffer(*d->deck, std::move(b));
      break;
    }
  }
}

class RenderDuring : public ::testing::TestWithParam<DuringCase> {};

TEST_P(RenderDuring, MoveIsNotUndone) {
  const DuringCase& c = GetParam();
  Deck deck;
  install_deck_buffer(deck, ramp_buffer(4096));
  deck.playing.store(true);
  deck.rate.store(1.05f);
  deck.position.store(c.start);

  DuringContext ctx{&deck, &c};
  std::vector<float> out(1024);
  render_deck(deck, out, 2, kRampRate, &act, &ctx);
  EXPECT_EQ(deck.position.load(), c.want_position);
  EXPECT_EQ(deck.fraction.load(), 0.0f);
  EXPECT_EQ(deck.playing.load(), c.want_playing);

  render_deck(deck, out, 2, kRampRate);
  EXPECT_EQ(out[0], c.want_first_sample);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderDuring,
    ::testing::Values(
        DuringCase{"SeekForward", 10, DuringCase::Seek, 3000, 3000, left_of(3000), true},
        DuringCase{"SeekBack", 2000, DuringCase::Seek, 5, 5, left_of(5), true},
        // The render reaches the end of the track, but the seek back into it stands.
        DuringCase{"SeekBackFromTheEnd", 4000, DuringCase::Seek, 100, 100, left_of(100), true},
        DuringCase{"BackToStart", 1500, DuringCase::BackToStart, 0, 0, left_of(0), true},
        DuringCase{"LoadWhilePlayingMidTrack", 1500, DuringCase::Load, 0, 0, -0.5f, true},
        // The render read position 0 of the old track, the same value the load
        // stores: a compare on the position alone would let 537 stand.
        DuringCase{"LoadWhilePlayingFromTheStart", 0, DuringCase::Load, 0, 0, -0.5f, true},
        // The old track ends inside the render that the load lands in: the new
        // one plays on from its start.
        DuringCase{"LoadAsTheOldTrackEnds", 4000, DuringCase::Load, 0, 0, -0.5f, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesko
