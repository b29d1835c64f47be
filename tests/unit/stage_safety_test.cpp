// Stage safety: nothing that starts a deck or handles the controller waits for
// the library. The controller works on while another thread holds the library
// lock, and its plays are logged afterwards with the time of the press; while a
// scan holds the lock and searches wait behind it, the page's play starts the
// deck and the commands that never take the lock answer, both before the scan
// has ended. Failures are told apart by what happened first, never by time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/deck.hpp"
#include "lib/setup.hpp"
#include "linux/drives.hpp"
#include "midi/controller.hpp"
#include "midi/midi_watch.hpp"
#include "recording/recorded_sets.hpp"
#include "support/audio_fixtures.hpp"
#include "support/db_query.hpp"
#include "support/deck_buffers.hpp"
#include "support/fake_midi.hpp"
#include "support/library_fixture.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards against a hang; never a measure of speed.
constexpr auto kDeadlock = 120s;

int64_t count(Connection& conn, std::string_view sql) {
  return std::stoll(test::query_value(conn, sql));
}

// Lets the clock pass `t`, so a time stamped afterwards is told apart from it.
void wait_past(int64_t t) {
  while (now_ms() <= t) std::this_thread::sleep_for(1ms);
}

// --- The controller while the library is busy

TEST(ControllerStage, FadersPauseAndLedsAnswerWhileTheLibraryIsLocked) {
  testing::TempLibrary lib;
  ControllerTargets targets{{std::make_shared<Deck>(), std::make_shared<Deck>()},
                            std::make_shared<Mixer>(),
                            std::make_shared<PlayLog>(lib.shared_db()),
                            std::make_shared<LoadedIds>()};
  const int64_t a = lib.add_track("On A");
  const int64_t b = lib.add_track("On B");
  for (int d = 0; d < 2; ++d) install_deck_buffer(*targets.decks[d], test::ramp_buffer(48000));
  targets.loaded_ids->at(0).store(a);
  targets.loaded_ids->at(1).store(b);
  const int64_t set = start_recording(lib.db(), std::string("Friday")).value();

  test::FakeMidi midi;
  midi.inputs = {{0, "DDJ-FLX4 MIDI 1"}};
  midi.outputs = {{0, "DDJ-FLX4 MIDI 1"}};
  MidiStatus status;
  auto input = connect_controller(midi, targets, status, [](std::string_view) {});
  ASSERT_TRUE(input);
  midi.take_sends();

  // A long command holds the library from here on.
  auto held = lib.db().lock();
  ASSERT_TRUE(held.ok());

  struct Seen {
    bool a_playing = false, b_playing = false, b_paused = false;
    float crossfader = -1, gain_a = -1;
    int64_t pressed_from = 0, pressed_to = 0;
  };
  Seen seen;
  // The controller's messages, as its callback thread gets them.
  auto controller = std::async(std::launch::async, [&] {
    seen.pressed_from = now_ms();
    midi.deliver({0x90, 0x0B, 0x7F});  // play A
    seen.a_playing = targets.decks[0]->playing.load();
    midi.deliver({0xB6, 0x1F, 0x20});  // crossfader
    midi.deliver({0xB6, 0x3F, 0x00});
    seen.crossfader = targets.mixer->crossfader.load();
    midi.deliver({0x91, 0x0B, 0x7F});  // play B
    seen.b_playing = targets.decks[1]->playing.load();
    midi.deliver({0xB0, 0x13, 0x40});  // channel fader A
    seen.gain_a = targets.mixer->gain_a.load();
    midi.deliver({0x91, 0x0B, 0x7F});  // pause B
    seen.b_paused = !targets.decks[1]->playing.load();
    seen.pressed_to = now_ms();
  });
  if (controller.wait_for(kDeadlock) != std::future_status::ready) {
    ADD_FAILURE() << "the controller's callback waits for the library lock";
    { auto release = std::move(held.value()); }
    controller.wait();
    return;
  }
  EXPECT_TRUE(seen.a_playing);
  EXPECT_EQ(seen.crossfader, 4096 / 16383.0f);
  EXPECT_TRUE(seen.b_playing);
  EXPECT_EQ(seen.gain_a, 8192 / 16383.0f);
  EXPECT_TRUE(seen.b_paused);
  EXPECT_EQ(midi.take_sends(), (std::vector<std::string>{"90 0b 7f", "91 0b 7f", "91 0b 00"}));
  // Nothing is written while the lock is held.
  EXPECT_EQ(count(held->conn(), "SELECT count(*) FROM recorded_set_play"), 0);

  // The log is written once the lock comes free, with the times of the presses.
  wait_past(seen.pressed_to);
  const int64_t released_at = now_ms();
  { auto release = std::move(held.value()); }
  targets.play_log->flush();
  auto g = lib.db().lock();
  ASSERT_TRUE(g.ok());
  struct Play {
    int64_t deck, track, at;
  };
  std::vector<Play> plays;
  for (const std::string& row : test::query_rows(
           g->conn(),
           "SELECT recorded_set_id, manual, updated_by, deck, track_id, played_at FROM "
           "recorded_set_play ORDER BY id")) {
    const std::string head = std::to_string(set) + "|0|live|";
    ASSERT_EQ(row.rfind(head, 0), 0u) << row;
    Play p{};
    ASSERT_EQ(std::sscanf(row.c_str() + head.size(), "%ld|%ld|%ld", &p.deck, &p.track, &p.at), 3)
        << row;
    plays.push_back(p);
  }
  // The two plays in press order; the pause logs nothing.
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[0].deck, 0);
  EXPECT_EQ(plays[0].track, a);
  EXPECT_EQ(plays[1].deck, 1);
  EXPECT_EQ(plays[1].track, b);
  for (const Play& p : plays) {
    EXPECT_GE(p.at, seen.pressed_from);
    EXPECT_LE(p.at, seen.pressed_to);
    EXPECT_LT(p.at, released_at);
  }
  EXPECT_LE(plays[0].at, plays[1].at);
}

// A play pressed while a set records belongs to it, even when a stop waits for
// the lock beside it; a play pressed while no set records stays out of a set
// started after it; and the recording lists include every play pressed before
// them. Whichever of the log and the command gets the lock first.
TEST(ControllerStage, QueuedPlaysGoIntoTheSetOpenAtThePress) {
  testing::TempLibrary lib;
  LoadedIds loaded;
  loaded.at(1).store(lib.add_track("T"));
  PlayLog log(lib.shared_db());
  auto set_plays = [&](int64_t set) {
    return lib.scalar("SELECT count(*) FROM recorded_set_play WHERE recorded_set_id=" +
                      std::to_string(set));
  };

  // Pressed while the set records; the stop waits for the lock with the play.
  const int64_t first = start_recording(lib.db(), std::string("first"), &log).value();
  auto held = lib.db().lock();
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(log_play_after_start(log, loaded, 1));
  auto stop = std::async(std::launch::async, [&] { return stop_recording(lib.db(), first, &log); });
  { auto release = std::move(held.value()); }
  ASSERT_TRUE(stop.get().ok());
  log.flush();
  EXPECT_EQ(set_plays(first), 1);

  // Pressed while nothing records; the start waits for the lock with the play.
  auto held_again = lib.db().lock();
  ASSERT_TRUE(held_again.ok());
  ASSERT_TRUE(log_play_after_start(log, loaded, 1));
  auto start = std::async(std::launch::async,
                          [&] { return start_recording(lib.db(), std::string("second"), &log); });
  { auto release = std::move(held_again.value()); }
  auto second = start.get();
  ASSERT_TRUE(second.ok());
  log.flush();
  EXPECT_EQ(set_plays(second.value()), 0);
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM recorded_set_play"), 1);

  // The lists see a play pressed just before them, written or not yet.
  ASSERT_TRUE(log_play_after_start(log, loaded, 1));
  auto sets = list_recorded_sets(lib.db(), &log);
  ASSERT_TRUE(sets.ok());
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ(sets->front().track_count, 1);
  ASSERT_TRUE(log_play_after_start(log, loaded, 1));
  auto plays = recorded_set_plays(lib.db(), second.value(), &log);
  ASSERT_TRUE(plays.ok());
  EXPECT_EQ(plays->size(), 2u);
}

TEST(ControllerStage, WithoutAnySetQueuedPlaysAreDroppedAndAPoisonedLockSkipsThem) {
  testing::TempLibrary lib;
  const int64_t t = lib.add_track("T");
  PlayLog log(lib.shared_db());
  std::atomic<int> done{0};
  ASSERT_TRUE(log.post(0, t, now_ms(), [&] { ++done; }));
  log.flush();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM recorded_set_play"), 0);

  ASSERT_TRUE(start_recording(lib.db(), std::nullopt).ok());
  lib.db().poison();
  ASSERT_TRUE(log.post(0, t, now_ms(), [&] { ++done; }));
  log.flush();
  EXPECT_EQ(done.load(), 2);  // answered all the same
  auto other = Connection::open((lib.dir() / "library.db").string());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(count(*other.value(), "SELECT count(*) FROM recorded_set_play"), 0);
}

// The program's last step writes the plays still queued while another holder
// keeps the library's lock (a scan at quit), through a connection of its own,
// once and into the set that is open; while a second connection holds SQLite's
// own write lock past the busy timeout, it names the plays it could not write.
TEST(ControllerStage, AtTheEndQueuedPlaysAreWrittenPastAHeldLock) {
  testing::TempLibrary lib;
  const int64_t t = lib.add_track("T");
  PlayLog log(lib.shared_db());
  const int64_t set = start_recording(lib.db(), std::string("Friday"), &log).value();
  auto other = Connection::open((lib.dir() / "library.db").string());
  ASSERT_TRUE(other.ok());
  const std::string in_set =
      "SELECT count(*) FROM recorded_set_play WHERE recorded_set_id=" + std::to_string(set);

  std::atomic<int> done{0};
  {
    auto held = lib.db().lock();
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(log.post(0, t, 1000, [&] { ++done; }));
    ASSERT_TRUE(log.post(1, t, 2000, [&] { ++done; }));
    EXPECT_EQ(log.write_before_exit(), std::nullopt);
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(log.queued(), 0u);
    EXPECT_EQ(count(*other.value(), in_set), 2);
  }
  log.flush();
  EXPECT_EQ(count(*other.value(), in_set), 2);  // written once

  ASSERT_TRUE(other.value()->exec("BEGIN IMMEDIATE").ok());
  {
    auto held = lib.db().lock();
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(log.post(0, t, 3000, [&] { ++done; }));
    EXPECT_EQ(log.write_before_exit(),
              "[recording] 1 play could not be written before the program ended: database is "
              "locked");
    EXPECT_EQ(log.queued(), 1u);
  }
  ASSERT_TRUE(other.value()->exec("COMMIT").ok());
}

// A log that can take no more refuses at once rather than wait: the deck plays,
// the LED answers, and only that play goes unlogged, as with a poisoned lock.
TEST(ControllerStage, AFullPlayLogSkipsThePlayAndTheDeckStillPlays) {
  testing::TempLibrary lib;
  ControllerTargets targets{{std::make_shared<Deck>(), std::make_shared<Deck>()},
                            std::make_shared<Mixer>(),
                            std::make_shared<PlayLog>(lib.shared_db()),
                            std::make_shared<LoadedIds>()};
  install_deck_buffer(*targets.decks[0], test::ramp_buffer(48000));
  targets.loaded_ids->at(0).store(lib.add_track("A"));
  test::FakeMidi midi;
  midi.inputs = {{0, "DDJ-FLX4"}};
  midi.outputs = {{0, "DDJ-FLX4"}};
  MidiStatus status;
  auto input = connect_controller(midi, targets, status, [](std::string_view) {});
  ASSERT_TRUE(input);
  midi.take_sends();

  std::atomic<size_t> done{0};
  size_t accepted = 0;
  {
    auto held = lib.db().lock();
    ASSERT_TRUE(held.ok());
    // One batch may already be out of the queue, waiting for the lock.
    while (accepted <= 2 * PlayLog::kCapacity && targets.play_log->post(0, 1, 0, [&] { ++done; }))
      ++accepted;
    EXPECT_GE(accepted, PlayLog::kCapacity);
    EXPECT_LE(accepted, 2 * PlayLog::kCapacity);
    midi.deliver({0x90, 0x0B, 0x7F});
    EXPECT_TRUE(targets.decks[0]->playing.load());
    EXPECT_EQ(midi.take_sends(), std::vector<std::string>{"90 0b 7f"});
  }
  targets.play_log->flush();
  EXPECT_EQ(done.load(), accepted);              // the refused play never ran
  EXPECT_TRUE(targets.play_log->post(0, 1, 0));  // room again once written
}

// --- The page's play and the lock-free commands during a scan

std::shared_ptr<JValue> empty_args() {
  auto v = std::make_shared<JValue>();
  v->kind = JValue::Kind::Object;
  return v;
}

class ScanStage : public ::testing::Test {
 protected:
  ScanStage() {
    fs::create_directories(root());
    set_fixed_drive_table(DriveTable{{'E', std::nullopt, root().string()}});
    states_.db = lib_.shared_db();
    states_.decks =
        std::make_shared<Decks>(Decks{std::make_shared<Deck>(), std::make_shared<Deck>()});
    states_.mixer = std::make_shared<Mixer>();
    states_.status = std::make_shared<MidiStatus>();
    states_.loaded_ids = std::make_shared<LoadedIds>();
    states_.play_log = std::make_shared<PlayLog>(states_.db);
    lib_.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  }
  ~ScanStage() override { set_fixed_drive_table(std::nullopt); }
  fs::path root() const { return lib_.dir() / "vol"; }

  int64_t add_file_track(const std::string& rel, const std::string& hash_state) {
    const int64_t id = lib_.add_track(rel, std::nullopt, ", hash_state", ", '" + hash_state + "'");
    lib_.exec("INSERT INTO analysis(track_id, analyzer_ver, analyzed_at) VALUES (" +
              std::to_string(id) + ", 'import', 0)");
    lib_.exec(
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
        "first_seen, last_seen) VALUES (1, '" +
        rel + "', 0, 0, " + std::to_string(id) + ", 'missing', 0, 0)");
    return id;
  }

  // One call through the dispatcher; `answered` is set by its answer.
  struct Call {
    std::promise<Reply> promise;
    std::future<Reply> future = promise.get_future();
    std::atomic<bool> answered{false};
    Reply get() {
      if (future.wait_for(kDeadlock) != std::future_status::ready) {
        ADD_FAILURE() << "call never answered";
        return Reply::error("never answered");
      }
      return future.get();
    }
  };
  std::unique_ptr<Call> dispatch(const std::string& cmd, const std::string& args) {
    auto call = std::make_unique<Call>();
    auto parsed = parse_json(args);
    EXPECT_TRUE(parsed.ok()) << args;
    Call* c = call.get();
    EXPECT_TRUE(dispatch_command(states_, cmd, std::make_shared<JValue>(std::move(parsed.value())),
                                 [c](Reply r) {
                                   c->answered = true;  // before the waiter may let it go
                                   c->promise.set_value(std::move(r));
                                 }));
    return call;
  }
  // Waits until `reached` holds or the scan has ended; true when `reached` came first.
  template <class F>
  bool before_the_scan_ends(F reached) {
    for (;;) {
      const bool ended = scan_ended_.load();  // read first: a state reached before it counts
      if (reached()) return true;
      if (ended) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  bool playing(int deck) {
    auto status = dispatch("deck_status", R"({"deck":)" + std::to_string(deck) + "}")->get();
    return status.ok && status.text.find(R"("playing":true)") != std::string::npos;
  }

  testing::TempLibrary lib_;
  AppStates states_;
  std::atomic<bool> scan_ended_{false};
};

TEST_F(ScanStage, PlayStartsAndLockFreeCommandsAnswerBeforeTheScanEnds) {
  // A few hundred files to scan, all the same 6 s of audio under their own names.
  constexpr int kFiles = 300;
  test::write_wav_s16(root() / "tone.wav", 2, 44100,
                      test::sine_s16(6 * 44100, 44100, 440, {0.4, 0.4}));
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "scan" + std::to_string(i) + ".wav";
    fs::create_hard_link(root() / "tone.wav", root() / rel);
    add_file_track(rel, "pending");
  }
  // Deck A's track, loaded before the scan; a recording is open.
  test::write_wav_s16(root() / "deck.wav", 2, 44100,
                      test::sine_s16(10 * 44100, 44100, 220, {0.4, 0.4}));
  const int64_t deck_track = add_file_track("deck.wav", "done");
  lib_.exec("UPDATE file SET state='present' WHERE rel_path='deck.wav'");
  ASSERT_TRUE(dispatch("load_track", R"({"deck":0,"trackId":)" + std::to_string(deck_track) + "}")
                  ->get()
                  .ok);
  ASSERT_TRUE(dispatch("start_recording", R"({"name":"Stage"})")->get().ok);
  std::ofstream(root() / "notes.txt") << "cue at the drop";

  // The scan takes the lock; a reader of its own sees its first updates.
  auto scan = std::make_unique<Call>();
  Call* scan_call = scan.get();
  int64_t scan_ended_at = 0;
  ASSERT_TRUE(dispatch_command(states_, "scan_library", empty_args(), [&, scan_call](Reply r) {
    scan_ended_at = now_ms();
    scan_ended_ = true;
    scan_call->promise.set_value(std::move(r));
  }));
  auto reader = Connection::open((lib_.dir() / "library.db").string());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(before_the_scan_ends([&] {
    return count(*reader.value(),
                 "SELECT count(*) FROM file WHERE state='present' AND rel_path LIKE "
                 "'scan%'") > 0;
  })) << "the scan ended before it was seen running: give it more files";

  // More searches than the library's pool has threads wait behind the scan.
  std::vector<std::unique_ptr<Call>> searches;
  const size_t n_searches = std::max<size_t>(12, command_pool_threads() + 4);
  for (size_t i = 0; i < n_searches; ++i)
    searches.push_back(dispatch("search_tracks", R"({"query":"scan"})"));

  const int64_t pressed_from = now_ms();
  auto play = dispatch("play_deck", R"({"deck":0})");
  const int64_t pressed_to = now_ms();
  EXPECT_TRUE(before_the_scan_ends([&] { return playing(0); }))
      << "deck A started only once the scan had ended";
  auto ports = dispatch("midi_ports", "{}");
  EXPECT_TRUE(before_the_scan_ends([&] { return ports->answered.load(); }))
      << "midi_ports answered only once the scan had ended";
  auto text =
      dispatch("read_text_file", R"({"path":")" + (root() / "notes.txt").string() + R"("})");
  EXPECT_TRUE(before_the_scan_ends([&] { return text->answered.load(); }))
      << "read_text_file answered only once the scan had ended";
  auto fader = dispatch("crossfader_position", "{}");
  EXPECT_TRUE(before_the_scan_ends([&] { return fader->answered.load(); }))
      << "crossfader_position answered only once the scan had ended";
  EXPECT_FALSE(searches.front()->answered.load());  // they did wait for the scan

  // Everything answers in the end; the play is logged with the time of its press.
  Reply report = scan->get();
  EXPECT_TRUE(report.ok) << report.text;
  EXPECT_NE(report.text.find(R"("checked":301)"), std::string::npos) << report.text;
  for (auto& s : searches) EXPECT_TRUE(s->get().ok);
  EXPECT_EQ(play->get().text, "null");
  EXPECT_EQ(ports->get().text.front(), '[');
  EXPECT_EQ(text->get().text, R"("cue at the drop")");
  EXPECT_EQ(fader->get().text, "0.5");
  const int64_t played_at = lib_.scalar("SELECT played_at FROM recorded_set_play");
  EXPECT_GE(played_at, pressed_from);
  EXPECT_LE(played_at, pressed_to);
  EXPECT_LE(played_at, scan_ended_at);
  EXPECT_EQ(lib_.scalar("SELECT count(*) FROM recorded_set_play WHERE deck=0 AND track_id=" +
                        std::to_string(deck_track)),
            1);
}

// Which pool runs what: only the three commands that never take the lock run
// apart from the library's commands, and play_deck starts where it is delivered.
TEST(DispatchLanes, OnlyLockFreeCommandsLeaveTheLibraryPool) {
  std::vector<std::string> lock_free, starters;
  for (const CommandEntry& e : command_table().entries()) {
    if (e.mode != Mode::Async) continue;
    if (e.start) starters.push_back(e.name);
    if (e.lane == Lane::LockFree) lock_free.push_back(e.name);
  }
  std::sort(lock_free.begin(), lock_free.end());
  EXPECT_EQ(lock_free,
            (std::vector<std::string>{"midi_ports", "read_text_file", "write_text_file"}));
  EXPECT_EQ(starters, std::vector<std::string>{"play_deck"});
  EXPECT_GE(lock_free_pool_threads(), 1u);
}

}  // namespace
}  // namespace vesko
