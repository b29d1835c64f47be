// The controller link: message decoding, actions on decks and mixer with the
// LED answer, port choice, and the watcher's lines, through the fake MIDI layer;
// the RtMidi layer without a sequencer; and, where an ALSA sequencer exists, a
// loopback through a virtual port posing as the controller.
#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/deck.hpp"
#include "lib/setup.hpp"
#include "midi/controller.hpp"
#include "midi/midi_commands.hpp"
#include "midi/midi_watch.hpp"
#include "recording/recorded_sets.hpp"
#include "support/deck_buffers.hpp"
#include "support/fake_midi.hpp"
#include "support/library_fixture.hpp"

namespace vesko {
namespace {

using Kind = ControllerActionKind;
using Bytes = std::vector<uint8_t>;

// Wraps an expected action in an optional so table rows can hold either this or std::nullopt.
// Button actions leave value at 0.0f, and the table compares that too.
std::optional<ControllerAction> act(Kind kind, uint8_t deck, float value = 0.0f) {
  return ControllerAction{kind, deck, value};
}

// One row of the message table. Only the answer to the last message is checked; the earlier ones
// set up the remembered halves.
struct DecodeCase {
  const char* what;
  std::vector<Bytes> messages;           // fed in order to fresh halves
  std::optional<ControllerAction> last;  // the last message's action
};

// Continuous controls send a 14-bit number in two halves, and each half yields an action at once,
// paired with what is held of the other. The number is high * 128 + low over 16383: high 0x02 with
// low 0x10 is 2 * 128 + 16 = 272. Tempo maps the same number n to 0.92 + 0.16 * n / 16383, so n =
// 127 gives 0.9212403.
TEST(ControllerDecode, MessageMap) {
  // A half that has not arrived yet counts as zero: high 0x7F alone is 127 * 128 = 16256, and low
  // 0x7F alone is 127. The rows named "per deck" move deck A first and then deck B, so a half
  // shared between decks would show up in B's value.
  const std::vector<DecodeCase> cases = {
      {"play press A", {{0x90, 0x0B, 0x7F}}, act(Kind::TogglePlay, 0)},
      {"play press A, velocity 1", {{0x90, 0x0B, 0x01}}, act(Kind::TogglePlay, 0)},
      {"play release A", {{0x90, 0x0B, 0x00}}, std::nullopt},
      {"play press B", {{0x91, 0x0B, 0x40}}, act(Kind::TogglePlay, 1)},
      {"play release B", {{0x91, 0x0B, 0x00}}, std::nullopt},
      {"cue press A", {{0x90, 0x0C, 0x7F}}, act(Kind::BackToStart, 0)},
      {"cue press B", {{0x91, 0x0C, 0x7F}}, act(Kind::BackToStart, 1)},
      {"cue release B", {{0x91, 0x0C, 0x00}}, std::nullopt},
      {"another pad", {{0x90, 0x0D, 0x7F}}, std::nullopt},
      {"play on channel 3", {{0x92, 0x0B, 0x7F}}, std::nullopt},
      {"note-off status", {{0x80, 0x0B, 0x40}}, std::nullopt},
      {"fader A high from zero", {{0xB0, 0x13, 0x7F}}, act(Kind::DeckGain, 0, 16256 / 16383.0f)},
      {"fader A fully up", {{0xB0, 0x13, 0x7F}, {0xB0, 0x33, 0x7F}}, act(Kind::DeckGain, 0, 1.0f)},
      {"fader B low alone", {{0xB1, 0x33, 0x7F}}, act(Kind::DeckGain, 1, 127 / 16383.0f)},
      {"fader high pairs with the previous low",
       {{0xB0, 0x33, 0x10}, {0xB0, 0x13, 0x02}},
       act(Kind::DeckGain, 0, 272 / 16383.0f)},
      {"fader halves are per deck",
       {{0xB0, 0x13, 0x7F}, {0xB1, 0x33, 0x01}},
       act(Kind::DeckGain, 1, 1 / 16383.0f)},
      {"fader down", {{0xB0, 0x13, 0x7F}, {0xB0, 0x13, 0x00}}, act(Kind::DeckGain, 0, 0.0f)},
      {"tempo n=0", {{0xB0, 0x00, 0x00}}, act(Kind::DeckRate, 0, 0.92f)},
      {"tempo n=16383", {{0xB1, 0x00, 0x7F}, {0xB1, 0x20, 0x7F}}, act(Kind::DeckRate, 1, 1.08f)},
      {"tempo n=8191",
       {{0xB0, 0x00, 0x3F}, {0xB0, 0x20, 0x7F}},
       act(Kind::DeckRate, 0, 0.9999951f)},
      {"tempo n=8192",
       {{0xB0, 0x20, 0x00}, {0xB0, 0x00, 0x40}},
       act(Kind::DeckRate, 0, 1.0000049f)},
      {"tempo halves are per deck",
       {{0xB0, 0x00, 0x7F}, {0xB1, 0x20, 0x7F}},
       act(Kind::DeckRate, 1, 0.9212403f)},
      {"crossfader low first", {{0xB6, 0x3F, 0x40}}, act(Kind::Crossfader, 0, 64 / 16383.0f)},
      {"crossfader to B", {{0xB6, 0x1F, 0x7F}, {0xB6, 0x3F, 0x7F}}, act(Kind::Crossfader, 0, 1.0f)},
      {"crossfader number on deck A's channel", {{0xB0, 0x1F, 0x7F}}, std::nullopt},
      {"fader number on the crossfader's channel", {{0xB6, 0x13, 0x7F}}, std::nullopt},
      {"fader on channel 3", {{0xB2, 0x13, 0x7F}}, std::nullopt},
      {"two bytes", {{0x90, 0x0B}}, std::nullopt},
      {"empty", {{}}, std::nullopt},
      {"four bytes", {{0x90, 0x0B, 0x7F, 0x00}}, std::nullopt},
      {"system exclusive", {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}, std::nullopt},
      {"program change", {{0xC0, 0x05}}, std::nullopt},
      // Data bytes are 7-bit: one with its top bit set is no value at all.
      {"fader A high 0xF7", {{0xB0, 0x13, 0xF7}}, std::nullopt},
      {"fader B low 0x80 after a move", {{0xB1, 0x13, 0x40}, {0xB1, 0x33, 0x80}}, std::nullopt},
      {"tempo A high 0xFF", {{0xB0, 0x00, 0xFF}}, std::nullopt},
      {"tempo B low 0x80", {{0xB1, 0x20, 0x80}}, std::nullopt},
      {"crossfader high 0x9F", {{0xB6, 0x1F, 0x9F}}, std::nullopt},
      {"crossfader low 0xFF", {{0xB6, 0x3F, 0xFF}}, std::nullopt},
      {"play velocity 0x80", {{0x90, 0x0B, 0x80}}, std::nullopt},
      {"cue velocity 0xFF", {{0x91, 0x0C, 0xFF}}, std::nullopt},
      {"play note with its top bit", {{0x90, 0x8B, 0x7F}}, std::nullopt},
      {"fader number with its top bit", {{0xB0, 0x93, 0x7F}}, std::nullopt},
      {"a good value after a bad one pairs with the last good half",
       {{0xB0, 0x33, 0x10}, {0xB0, 0x33, 0xF7}, {0xB0, 0x13, 0x02}},
       act(Kind::DeckGain, 0, 272 / 16383.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each row, so that no half left by one row can pair with a message of the next.
    ControllerHalves halves;
    std::optional<ControllerAction> got;
    // Each answer overwrites the one before, including with nullopt, so an ignored last message
    // clears an earlier action.
    for (const auto& m : c.messages) got = decode_controller_message(m, halves);
    // A mismatch here ends the whole test, not just this row, because the fields below may only be
    // read when both sides hold an action.
    ASSERT_EQ(got.has_value(), c.last.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, c.last->kind);
    EXPECT_EQ(got->deck, c.last->deck);
    // Exact float comparison: a change in the decoder's order of arithmetic can fail this by one
    // rounding step even when the result is as good.
    EXPECT_EQ(got->value, c.last->value);
  }
}

// Gives every slot its own value, then feeds messages that must not alter any slot.
TEST(ControllerDecode, HalvesKeepTheirPlaceAndIgnoredMessagesTouchNothing) {
  ControllerHalves h;
  // Ten moves carry the values 1 to 10, one per half, so two swapped slots or a mixed-up deck
  // would make the comparison with want fail.
  const std::vector<Bytes> moves = {
      {0xB0, 0x13, 1}, {0xB1, 0x13, 2}, {0xB0, 0x33, 3}, {0xB1, 0x33, 4}, {0xB0, 0x00, 5},
      {0xB1, 0x00, 6}, {0xB0, 0x20, 7}, {0xB1, 0x20, 8}, {0xB6, 0x1F, 9}, {0xB6, 0x3F, 10}};
  for (const auto& m : moves) ASSERT_TRUE(decode_controller_message(m, h).has_value());
  ControllerHalves want;
  want.fader_high[0] = 1, want.fader_high[1] = 2, want.fader_low[0] = 3, want.fader_low[1] = 4;
  want.tempo_high[0] = 5, want.tempo_high[1] = 6, want.tempo_low[0] = 7, want.tempo_low[1] = 8;
  want.crossfader_high = 9, want.crossfader_low = 10;
  EXPECT_EQ(h, want);
  // These cover a missing byte, data bytes with the top bit set, an extra byte, a fader number on
  // channel 3 and on the crossfader's channel, and last a valid play press. The press does yield
  // an action, so results are discarded here and only the halves are compared.
  for (const Bytes& m : std::vector<Bytes>{{0xB0, 0x13},
                                           {0xB0, 0x13, 0xF7},
                                           {0xB1, 0x33, 0x80},
                                           {0xB0, 0x00, 0xFF},
                                           {0xB1, 0x20, 0x81},
                                           {0xB6, 0x1F, 0x80},
                                           {0xB6, 0x3F, 0xFF},
                                           {0xB0, 0x13, 0x40, 0x00},
                                           {0xB2, 0x13, 0x40},
                                           {0xB6, 0x33, 0x40},
                                           {0x90, 0x0B, 0x7F}}) {
    (void)decode_controller_message(m, h);
  }
  EXPECT_EQ(h, want);
}

// Walks all 16384 tempo positions. 16383 is odd, so no position is the exact middle: 8191 falls
// just below 1.0 and 8192 just above it.
TEST(ControllerDecode, TempoCoversEightPercentAndNeverLandsOnOne) {
  ControllerHalves h;
  float previous = 0.0f;
  // The low half goes first, so its own answer mixes the new low with the old high and is dropped.
  // The high half then completes n: for n = 300 the halves are 44 and 2, and 2 * 128 + 44 = 300.
  for (unsigned n = 0; n <= 16383; ++n) {
    (void)decode_controller_message(Bytes{0xB0, 0x20, static_cast<uint8_t>(n & 0x7F)}, h);
    auto a = decode_controller_message(Bytes{0xB0, 0x00, static_cast<uint8_t>(n >> 7)}, h);
    ASSERT_TRUE(a.has_value());
    ASSERT_NE(a->value, 1.0f) << n;
    // Strictly greater, so neighbouring positions must stay distinct as floats. One step is about
    // 0.00001, well above float spacing near 1. Starting previous at 0 lets n = 0, which is 0.92,
    // pass.
    ASSERT_GT(a->value, previous) << n;
    previous = a->value;
  }
  // After the loop previous holds the value for n = 16383, the top of the range.
  EXPECT_FLOAT_EQ(previous, 1.08f);
}

// chosen is the port's own index, not its place in the list: in "first of several" the first entry
// has index 3, and 3 is expected.
struct PortCase {
  const char* what;
  std::vector<MidiPort> ports;
  std::optional<unsigned> chosen;
};

// Either DDJ or FLX4 anywhere in the upper-cased name is enough, while "FLX 4" with its space is
// not. A port without a name stands for one whose name could not be read, and the search goes on
// past it.
TEST(ControllerPorts, FirstReadableMatchByUpperCasedName) {
  const std::vector<PortCase> cases = {
      {"none", {}, std::nullopt},
      {"through port only", {{0, "Midi Through:Midi Through Port-0 14:0"}}, std::nullopt},
      {"the controller after another",
       {{0, "Midi Through:Midi Through Port-0 14:0"}, {1, "DDJ-FLX4:DDJ-FLX4 MIDI 1 24:0"}},
       1u},
      {"ddj in lower case", {{0, "pioneer ddj-400 port"}}, 0u},
      {"only FLX4", {{0, "Pioneer Flx4 Controller"}}, 0u},
      {"near misses", {{0, "FLX 4"}, {1, "D D J"}, {2, "FLX"}}, std::nullopt},
      {"first of several", {{3, "DDJ-SB3"}, {4, "DDJ-FLX4"}}, 3u},
      {"unreadable skipped", {{0, std::nullopt}, {1, "DDJ-FLX4"}}, 1u},
      {"unreadable only", {{0, std::nullopt}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = find_controller_port(c.ports);
    ASSERT_EQ(got.has_value(), c.chosen.has_value());
    if (got) {
      EXPECT_EQ(got->index, *c.chosen);
    }
  }
}

// Decks, mixer, loaded ids and a library, with the controller connected through
// the fake layer.
class ControllerLink : public ::testing::Test {
 protected:
  // The through port comes first in both lists, so code that simply took the first port would open
  // #0 and fail the event checks.
  ControllerLink() {
    targets_.decks = {std::make_shared<Deck>(), std::make_shared<Deck>()};
    targets_.mixer = std::make_shared<Mixer>();
    targets_.play_log = std::make_shared<PlayLog>(lib_.shared_db());
    targets_.loaded_ids = std::make_shared<LoadedIds>();
    midi_.inputs = {{0, "Midi Through:Midi Through Port-0 14:0"}, {1, "DDJ-FLX4 MIDI 1"}};
    midi_.outputs = {{0, "Midi Through"}, {1, "DDJ-FLX4 MIDI 1"}};
  }
  // Makes one connection attempt and drops the two LED resets it sends, so that a test's next
  // take_sends() shows only its own messages. The fake layer's events list keeps them.
  void connect() {
    input_ = connect_controller(midi_, targets_, status_,
                                [this](std::string_view l) { lines_.emplace_back(l); });
    ASSERT_TRUE(input_);
    midi_.take_sends();
  }
  Deck& deck(int i) { return *targets_.decks[i]; }
  // Puts a track on the deck as a load would.
  int64_t load(int i) {
    // The buffer is what lets the deck start, and the stored id is what a logged play names as its
    // track, so both have to be set.
    const int64_t id = lib_.add_track("T" + std::to_string(i));
    install_deck_buffer(deck(i), test::ramp_buffer(1000));
    targets_.loaded_ids->at(i).store(id);
    return id;
  }
  // Once the play log has written what the presses handed it.
  int64_t plays() {
    // Flushing first matters: a count taken straight after a press could miss a row the log has
    // not written yet.
    targets_.play_log->flush();
    return lib_.scalar("SELECT count(*) FROM recorded_set_play");
  }

  testing::TempLibrary lib_;
  ControllerTargets targets_;
  MidiStatus status_;
  test::FakeMidi midi_;
  // Declared after the library, targets, status and fake layer, so it is destroyed before them.
  // Keep that order when adding members.
  std::unique_ptr<MidiInput> input_;
  std::vector<std::string> lines_;
};

// The order is the point: were the input opened first, a press could light an LED that the reset
// would then put out. Velocity 0 on the play note is the off message, 0x90 for deck A and 0x91 for
// deck B.
TEST_F(ControllerLink, ConnectingResetsBothLedsBeforeTheInputOpens) {
  connect();
  EXPECT_EQ(midi_.events,
            (std::vector<std::string>{"open out #1 vesko-studio-out", "send 90 0b 00",
                                      "send 91 0b 00", "open in #1 vesko-studio-in"}));
  EXPECT_EQ(lines_, std::vector<std::string>{kMidiConnectedLine});
  EXPECT_TRUE(status_.connected.load());
}

// The LED answer carries the deck's state after the press, not the press itself: velocity 7f when
// it plays, 00 when it was refused or paused.
TEST_F(ControllerLink, PlayButtonTogglesLogsAndLightsTheLed) {
  connect();
  // Only deck B gets a track; deck A stays empty for the refused start below.
  const int64_t b = load(1);
  ASSERT_TRUE(start_recording(lib_.db(), std::string("Friday"), targets_.play_log.get()).ok());

  // An empty deck refuses to start: nothing logged, LED off.
  midi_.deliver({0x90, 0x0B, 0x7F});
  EXPECT_FALSE(deck(0).playing.load());
  // Even a refused start sends an LED message, which keeps the light in step with the deck.
  EXPECT_EQ(midi_.take_sends(), std::vector<std::string>{"90 0b 00"});

  // A paused, loaded deck with a recording open: plays, one live play, LED on.
  midi_.deliver({0x91, 0x0B, 0x7F});
  EXPECT_TRUE(deck(1).playing.load());
  EXPECT_EQ(midi_.take_sends(), std::vector<std::string>{"91 0b 7f"});
  targets_.play_log->flush();
  // Every expected column sits in the WHERE clause, so a row with a wrong deck, track or origin
  // gives 0 instead of 1.
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play WHERE deck=1 AND manual=0 AND "
                        "updated_by='live' AND track_id=" +
                        std::to_string(b)),
            1);

  // The release does nothing; a second press pauses and logs nothing.
  midi_.deliver({0x91, 0x0B, 0x00});
  EXPECT_TRUE(midi_.take_sends().empty());
  midi_.deliver({0x91, 0x0B, 0x7F});
  EXPECT_FALSE(deck(1).playing.load());
  EXPECT_EQ(midi_.take_sends(), std::vector<std::string>{"91 0b 00"});
  // Still one row after the pause, counted over the whole library rather than just this track.
  EXPECT_EQ(plays(), 1);
}

// Logging a play must not stand in the way of playing: the deck starts and its LED lights whether
// there is no set to log into or the database lock is unusable.
TEST_F(ControllerLink, PlayWithoutARecordingOrWithAPoisonedLockStillPlays) {
  connect();
  load(0);
  midi_.deliver({0x90, 0x0B, 0x7F});  // no recorded set open
  EXPECT_TRUE(deck(0).playing.load());
  EXPECT_EQ(midi_.take_sends(), std::vector<std::string>{"90 0b 7f"});

  // As the command does: the plays pressed before the start are written first.
  ASSERT_TRUE(start_recording(lib_.db(), std::nullopt, targets_.play_log.get()).ok());
  // Paused directly rather than by a press, because the next press toggles and has to find the
  // deck stopped in order to start it.
  deck(0).playing.store(false);
  lib_.db().poison();
  midi_.deliver({0x90, 0x0B, 0x7F});
  EXPECT_TRUE(deck(0).playing.load());
  EXPECT_EQ(midi_.take_sends(), std::vector<std::string>{"90 0b 7f"});
  targets_.play_log->flush();
  // The lock stays poisoned, so count through a connection of our own.
  auto other = Connection::open((lib_.dir() / "library.db").string());
  ASSERT_TRUE(other.ok()) << other.error();
  auto count = other.value()->prepare_uncached("SELECT count(*) FROM recorded_set_play");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->step().ok());
  // Zero covers both presses: the first had no open set to belong to, and the second could not be
  // written through the poisoned lock.
  EXPECT_EQ(count->int64(0), 0);
}

// Checks the actions that change deck or mixer without an LED answer; the single take_sends() at
// the end covers every message delivered here.
TEST_F(ControllerLink, BackToStartAndFadersSendNoLed) {
  connect();
  load(1);
  deck(1).playing.store(true);
  set_playhead(deck(1), 600);
  // Set apart from the playhead, so the test sees that going back to the start resets both the
  // position and the fraction.
  deck(1).fraction.store(0.25f);
  midi_.deliver({0x91, 0x0C, 0x7F});
  EXPECT_EQ(deck(1).position.load(), 0u);
  EXPECT_EQ(deck(1).fraction.load(), 0.0f);
  EXPECT_TRUE(deck(1).playing.load());  // goes on from the start

  set_playhead(deck(0), 40);
  midi_.deliver({0x90, 0x0C, 0x7F});  // an empty deck: only the playhead
  EXPECT_EQ(deck(0).position.load(), 0u);
  EXPECT_FALSE(deck(0).playing.load());

  // Both halves at 0x7F bring gain B to 16383 / 16383 = 1.0. Deck A gets only a high half of 0x40,
  // which is 64 * 128 = 8192, and the crossfader only a low half of 0x40, which is 64.
  midi_.deliver({0xB1, 0x13, 0x7F});
  midi_.deliver({0xB1, 0x33, 0x7F});
  midi_.deliver({0xB0, 0x13, 0x40});
  midi_.deliver({0xB1, 0x00, 0x7F});
  midi_.deliver({0xB1, 0x20, 0x7F});
  midi_.deliver({0xB6, 0x3F, 0x40});
  // Sent after the good moves so that a wrongly accepted byte would show. Keeping just its low
  // seven bits, 0x77 = 119, would turn gain A into 8311 / 16383.
  midi_.deliver({0xB0, 0x33, 0xF7});  // not a value: the gain stays as it was
  midi_.deliver({0xB6, 0x1F, 0xF7});
  EXPECT_EQ(targets_.mixer->gain_b.load(), 1.0f);
  EXPECT_EQ(targets_.mixer->gain_a.load(), 8192 / 16383.0f);
  EXPECT_FLOAT_EQ(deck(1).rate.load(), 1.08f);
  // The tempo moves went out on deck B's channel, so deck A keeps its normal rate.
  EXPECT_EQ(deck(0).rate.load(), 1.0f);
  EXPECT_EQ(targets_.mixer->crossfader.load(), 64 / 16383.0f);
  EXPECT_TRUE(midi_.take_sends().empty());
}

TEST_F(ControllerLink, WithoutAnOutputThePlayButtonStillWorks) {
  // Has to come before connect(), which looks for the output while connecting. A missing output is
  // reported but does not stop the input from opening.
  midi_.outputs.clear();
  connect();
  EXPECT_EQ(lines_, (std::vector<std::string>{kMidiNoOutputLine, kMidiConnectedLine}));
  load(0);
  midi_.deliver({0x90, 0x0B, 0x7F});
  EXPECT_TRUE(deck(0).playing.load());
  EXPECT_TRUE(midi_.take_sends().empty());
}

// The callback passed to the watcher runs after each failed attempt; returning false ends the
// watch, which then yields no input.
TEST_F(ControllerLink, WatcherLinesInOrderWithTheKeepWatchingLineOnce) {
  auto sink = [this](std::string_view l) { lines_.emplace_back(l); };
  // No controller at all: the missing-input line at every attempt.
  test::FakeMidi empty;
  int waits = 0;
  // waits reaches 1, 2 and 3, and the third call returns false, so there are three attempts. The
  // missing-input line appears three times, and the keep-watching line only after the first.
  auto none = watch_for_controller(empty, targets_, status_, sink, [&] { return ++waits < 3; });
  EXPECT_FALSE(none);
  EXPECT_EQ(lines_, (std::vector<std::string>{kMidiNoInputLine, kMidiKeepWatchingLine,
                                              kMidiNoInputLine, kMidiNoInputLine}));
  EXPECT_FALSE(status_.connected.load());

  // The input refuses twice and the output port is missing, then the output
  // fails to open, then everything opens. A refused input closes its output.
  lines_.clear();
  midi_.outputs = {};
  midi_.input_error = "port busy";
  int attempt = 0;
  // Each call changes the fake layer for the next attempt: after the first an output appears but
  // refuses to open, after the second the output opens, and after the third the input does too.
  // The fourth attempt connects.
  input_ = watch_for_controller(midi_, targets_, status_, sink, [&] {
    ++attempt;
    if (attempt == 1) {
      midi_.outputs = {{0, "DDJ-FLX4 MIDI 1"}};
      midi_.output_error = "no route";
    } else if (attempt == 2) {
      midi_.output_error.reset();
    } else {
      midi_.input_error.reset();
    }
    // A bound, so that a watcher that never connects fails the test instead of looping forever.
    return attempt < 10;
  });
  ASSERT_TRUE(input_);
  // Counts the failed attempts; the fourth succeeded, so the callback was not called again.
  EXPECT_EQ(attempt, 3);
  const std::string busy = "[midi] failed to open DDJ-FLX4 input connection: port busy";
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        kMidiNoOutputLine, busy, kMidiKeepWatchingLine,
                        "[midi] found a DDJ-FLX4 output port but could not connect: no route — LED "
                        "feedback inactive",
                        busy, busy, kMidiConnectedLine}));
  // The first two attempts leave no event, since neither opened a port. The third opens the output
  // and resets the LEDs, then closes it because the input is busy; the fourth does it all again
  // and keeps both open.
  EXPECT_EQ(midi_.events, (std::vector<std::string>{
                              "open out #0 vesko-studio-out", "send 90 0b 00", "send 91 0b 00",
                              "close out", "open out #0 vesko-studio-out", "send 90 0b 00",
                              "send 91 0b 00", "open in #1 vesko-studio-in"}));
  EXPECT_TRUE(status_.connected.load());
}

// Listing keeps every readable name in its original spelling and order, not just those that look
// like the controller.
TEST(MidiCommands, PortsLeaveOutUnreadableNamesAndStatusFollowsTheFlag) {
  test::FakeMidi midi;
  midi.inputs = {{0, "Midi Through"}, {1, std::nullopt}, {2, "DDJ-FLX4"}, {3, "ddj"}};
  EXPECT_EQ(list_midi_input_names(midi),
            (std::vector<std::string>{"Midi Through", "DDJ-FLX4", "ddj"}));

  AppStates states;
  states.status = std::make_shared<MidiStatus>();
  const CommandEntry* status = command_table().find("midi_status");
  const CommandEntry* ports = command_table().find("midi_ports");
  ASSERT_TRUE(status && ports);
  EXPECT_EQ(status->mode, Mode::Sync);
  EXPECT_EQ(ports->mode, Mode::Async);
  JValue no_args;
  no_args.kind = JValue::Kind::Object;
  EXPECT_EQ(run_command(*status, states, &no_args).text, "false");
  states.status->connected.store(true);
  EXPECT_EQ(run_command(*status, states, &no_args).text, "true");
  // An empty AppStates has a null status pointer, and the command must report an error instead of
  // reading through it.
  EXPECT_FALSE(run_command(*status, AppStates{}, &no_args).ok);  // no `status` state
  // midi_ports takes no state at all.
  auto listed = run_command(*ports, AppStates{}, &no_args);
  EXPECT_TRUE(listed.ok);
  // The command asks the machine's real MIDI layer, so its exact text is only predictable when
  // there is no sequencer.
  if (!alsa_sequencer_available()) {
    EXPECT_EQ(listed.text, "[]");
  }
}

// Without a sequencer the real layer lists nothing, makes no client, and the
// watcher's own line is all that reaches standard error.
TEST(RtMidiLayer, WithoutASequencerOnlyTheWatcherSpeaks) {
  if (alsa_sequencer_available()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  testing::TempLibrary lib;
  ControllerTargets targets{{std::make_shared<Deck>(), std::make_shared<Deck>()},
                            std::make_shared<Mixer>(),
                            std::make_shared<PlayLog>(lib.shared_db()),
                            std::make_shared<LoadedIds>()};
  MidiStatus status;
  MidiBackend& rt = system_midi_backend();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rt.input_ports().empty());
  EXPECT_TRUE(rt.output_ports().empty());
  EXPECT_TRUE(list_midi_input_names().empty());
  // The port is made up; with no sequencer to talk to, opening has to come back as an error
  // result.
  EXPECT_FALSE(rt.open_output({0, "x"}, kMidiOutputName).ok());
  EXPECT_FALSE(rt.open_input({0, "x"}, kMidiInputName, nullptr).ok());
  int waits = 0;
  // The callback allows a second attempt and then stops, which gives two missing-input lines with
  // one keep-watching line between them.
  auto input =
      watch_for_controller(rt, targets, status, &write_midi_line, [&] { return ++waits < 2; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(input);
  // Compares all of standard error, so a single extra message from RtMidi or ALSA would fail the
  // test.
  EXPECT_EQ(err, std::string(kMidiNoInputLine) + "\n" + kMidiKeepWatchingLine + "\n" +
                     kMidiNoInputLine + "\n");
}

// A virtual ALSA port poses as the controller: its output port feeds the
// program's input, and its input port receives the LED messages.
TEST(RtMidiLayer, LoopbackThroughAVirtualController) {
  if (!alsa_sequencer_available()) GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq)";
  // With an error callback set, RtMidi hands its errors to it rather than printing or throwing, so
  // trouble with these helper ports shows only in the checks further down.
  auto quiet = [](RtMidiError::Type, const std::string&, void*) {};
  RtMidiOut pads(RtMidi::LINUX_ALSA, "DDJ-FLX4 loopback pads");
  pads.setErrorCallback(quiet);
  pads.openVirtualPort("DDJ-FLX4 pads");
  RtMidiIn leds(RtMidi::LINUX_ALSA, "DDJ-FLX4 loopback leds");
  leds.setErrorCallback(quiet);
  // Turns off RtMidi's default filtering of system exclusive, timing and active sensing messages,
  // so anything unexpected sent to the LEDs lands in received.
  leds.ignoreTypes(false, false, false);
  // Both virtual ports must exist before connect_controller() runs, because it makes a single
  // attempt. With no callback set, this input queues what arrives until getMessage() collects it.
  leds.openVirtualPort("DDJ-FLX4 leds");

  testing::TempLibrary lib;
  ControllerTargets targets{{std::make_shared<Deck>(), std::make_shared<Deck>()},
                            std::make_shared<Mixer>(),
                            std::make_shared<PlayLog>(lib.shared_db()),
                            std::make_shared<LoadedIds>()};
  // Deck B needs a buffer, since an empty deck refuses to start and its LED would stay off.
  install_deck_buffer(*targets.decks[1], test::ramp_buffer(48000));
  MidiStatus status;
  std::vector<std::string> lines;
  auto input = connect_controller(system_midi_backend(), targets, status,
                                  [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(input) << (lines.empty() ? "" : lines.back());
  EXPECT_TRUE(status.connected.load());

  const unsigned char xfade[3] = {0xB6, 0x3F, 0x40};
  const unsigned char play_b[3] = {0x91, 0x0B, 0x7F};
  // The crossfader move goes first, so once the LED answer to the play press has come back the
  // move has been handled as well, and the checks at the end need no wait of their own.
  pads.sendMessage(xfade, 3);
  pads.sendMessage(play_b, 3);

  std::vector<Bytes> received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits for two resets and one lit LED, or five seconds. On a timeout the comparison below fails
  // and prints what did arrive.
  while (received.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::vector<unsigned char> m;
    // Does not block: an empty vector means nothing is queued yet, hence the short sleep before
    // asking again.
    leds.getMessage(&m);
    if (m.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      received.emplace_back(m.begin(), m.end());
    }
  }
  EXPECT_EQ(received,
            (std::vector<Bytes>{{0x90, 0x0B, 0x00}, {0x91, 0x0B, 0x00}, {0x91, 0x0B, 0x7F}}));
  EXPECT_EQ(targets.mixer->crossfader.load(), 64 / 16383.0f);
  EXPECT_TRUE(targets.decks[1]->playing.load());
}

}  // namespace
}  // namespace vesko
