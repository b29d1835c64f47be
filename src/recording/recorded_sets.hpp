// Recorded sets: the set lists of what was actually played live, the commands
// that start, stop, list and edit them, and the play log the two play paths call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/states.hpp"

namespace vesko {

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

// Opens a new set (name none = NULL); refuses while another set is open.
Result<int64_t> start_recording(Db& db, const std::optional<std::string>& name);
Result<void> stop_recording(Db& db, int64_t set_id);
// Every set, newest start first.
Result<std::vector<RecordedSetRow>> list_recorded_sets(Db& db);
// The set's live plays whose track row exists, in play-time order.
Result<std::vector<RecordedPlayRow>> recorded_set_plays(Db& db, int64_t set_id);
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
// now) to the open recorded set. The caller already holds the Db lock and
// passes its connection. With no open set it does nothing; a database error is
// dropped. It never fails and never throws: the deck plays in every case.
void log_live_play(Connection& conn, uint8_t deck, int64_t track_id);

// The whole step that follows a successful deck start: reads the deck's
// LoadedIds entry and, unless it is -1, takes the Db lock (waiting for it) and
// calls log_live_play. A poisoned lock skips the log.
void log_play_after_start(Db& db, LoadedIds& loaded, uint8_t deck);

// start_recording, stop_recording, list_recorded_sets, recorded_set_plays,
// rename_recorded_set, remove_recorded_play, add_manual_recorded_play.
void register_recording_commands(CommandTable& table);

}  // namespace vesko
