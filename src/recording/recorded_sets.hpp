// Recorded sets: the set lists of what was actually played live, the commands
// that start, stop, list and edit them, and the play log the two play paths call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/states.hpp"

namespace vesko {

class PlayLog;

inline constexpr const char* kRecordingInProgress =
    "A recording is already in progress — stop it before starting a new one.";
inline constexpr const char* kRecordingNotActive =
    "That recording isn't active (already stopped, or doesn't exist).";

struct RecordedSetRow {
  int64_t id = 0;
  std::optional<std::string> name;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;  // none while the set is open
  int64_t track_count = 0;          // live plays, manual ones included
};
// {"id","name","startedAt","endedAt","trackCount"}
void write_json(JsonWriter& w, const RecordedSetRow& row);

struct RecordedPlayRow {
  int64_t id = 0;
  int64_t deck = 0;
  int64_t track_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  int64_t played_at = 0;
  bool manual = false;
};
// {"id","deck","trackId","title","artist","playedAt","manual"}
void write_json(JsonWriter& w, const RecordedPlayRow& row);

// --- Command bodies. Each takes the database lock for its whole run.

// Those given `plays` first write the plays still queued there, under the same
// lock, so a play pressed before a start or a stop goes where it was pressed and
// the lists include every play pressed before them. While a queued play can't
// be written (a full or failing disk) they answer the database's error, and
// the play stays queued.
//
// Opens a new set (name none = NULL); refuses while another set is open.
Result<int64_t> start_recording(Db& db, const std::optional<std::string>& name,
                                PlayLog* plays = nullptr);
Result<void> stop_recording(Db& db, int64_t set_id, PlayLog* plays = nullptr);
// Every set, newest start first.
Result<std::vector<RecordedSetRow>> list_recorded_sets(Db& db, PlayLog* plays = nullptr);
// The set's live plays whose track row exists, in play-time order.
Result<std::vector<RecordedPlayRow>> recorded_set_plays(Db& db, int64_t set_id,
                                                        PlayLog* plays = nullptr);
Result<void> rename_recorded_set(Db& db, int64_t set_id, const std::string& name);
// Tombstones the play; the row and its data stay.
Result<void> remove_recorded_play(Db& db, int64_t play_id);
// Deck 0, manual; the time is now when none is given. The set may be ended.
Result<void> add_manual_recorded_play(Db& db, int64_t set_id, int64_t track_id,
                                      std::optional<int64_t> played_at_ms);

// --- The play log of the two play paths (the page's play_deck and the
// controller's play button).
//
// log_live_play adds one live play (deck as started, manual 0, 'live', played
// at `played_at`, the time of the press) to the open recorded set. The caller
// already holds the Db lock and passes its connection. With no open set it does
// nothing; a database error is dropped. It never fails and never throws: the
// deck plays in every case.
void log_live_play(Connection& conn, uint8_t deck, int64_t track_id, int64_t played_at);
// The same, answering the database's error when the play could not be stored
// (a failing look for the open set included).
Result<void> write_live_play(Connection& conn, uint8_t deck, int64_t track_id, int64_t played_at);

// Writes the plays of both play paths off their threads, so a start never waits
// for the library: a play is queued with the time of its press and the starter
// returns at once; the log's own thread writes the queue in order, under the Db
// lock, whenever the lock comes free. A poisoned lock skips the entries. The
// recording commands write the queue first (write_queued), so a play always
// lands in the set that was open when it was pressed. A play whose write fails
// is kept, with the ones after it, in press order and with its press time, and
// written again at the next play, the next recording command or the thread's
// next try; the queue's room bounds what is kept.
class PlayLog {
 public:
  // Starts the writing thread (std::system_error when it can't be started).
  explicit PlayLog(std::shared_ptr<Db> db);
  // Writes what is queued, then ends the thread.
  ~PlayLog();
  PlayLog(const PlayLog&) = delete;
  PlayLog& operator=(const PlayLog&) = delete;

  // Queues one play; never waits for the library. `done`, when given, runs once
  // the entry was written or skipped, or its write failed and it was kept. False
  // when the play could not be queued (the queue is full, or no memory):
  // nothing is logged and `done` never runs.
  bool post(uint8_t deck, int64_t track_id, int64_t played_at, std::function<void()> done = {});
  // Writes every play queued so far, in order, on a connection whose Db lock
  // the caller holds, or on one of its own at the end (null: the lock is
  // poisoned, and they are skipped). At the first write that fails, that play
  // and the later ones stay queued, and the database's error is the answer.
  Result<void> write_queued(Connection* conn);
  // Waits until every play queued before the call has been written, skipped or
  // kept after a failed write.
  void flush();
  // Plays still queued, the kept ones included.
  size_t queued();
  // The last step before the program ends, which runs no destructor: writes
  // every play still queued or kept, through the library's connection when its
  // lock is free, else (held or poisoned) through a connection of its own, as a
  // second window would, which waits for SQLite's lock no longer than its busy
  // timeout: a scan or an import holding the lock is not waited for beyond
  // that. Answers the "[recording] …" line naming what could still not be
  // written and the database's reason, or nothing when every play was written.
  std::optional<std::string> write_before_exit();

  // Plays queued and not yet written, at most this many.
  static constexpr size_t kCapacity = 4096;
  // How often the thread tries again to write plays it had to keep.
  static constexpr std::chrono::seconds kRetryInterval{1};

 private:
  struct Entry {
    uint8_t deck = 0;
    int64_t track_id = 0;
    int64_t played_at = 0;
    std::function<void()> done;
    bool answered = false;  // `done` ran (or there was none)
  };
  void run();

  std::shared_ptr<Db> db_;
  std::mutex mutex_;  // the queue and the counts
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<Entry> queue_;
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  size_t held_ = 0;     // entries out of the queue while they are written
  bool retry_ = false;  // the queue's first entries are kept after a failed write
  bool fresh_ = false;  // a play was posted since the thread last looked
  std::mutex writing_;  // one writer of the queue at a time, and its spare buffer
  std::vector<Entry> batch_;
  std::thread thread_;
};

// The whole step that follows a successful deck start: reads the deck's
// LoadedIds entry and, unless it is -1, hands the play to the log stamped with
// the time now. True when it was queued, and `done` will run once it is written
// or skipped; false when there was nothing to log or no room (`done` never runs).
bool log_play_after_start(PlayLog& log, LoadedIds& loaded, uint8_t deck,
                          std::function<void()> done = {});

// start_recording, stop_recording, list_recorded_sets, recorded_set_plays,
// rename_recorded_set, remove_recorded_play, add_manual_recorded_play.
void register_recording_commands(CommandTable& table);

}  // namespace vesko
