#include "recording/recorded_sets.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "lib/record.hpp"
#include "recording/row_reader.hpp"

namespace vesko {

constexpr auto kRecordedSetRow = describe<RecordedSetRow>(
    key("id", &RecordedSetRow::id), key("name", &RecordedSetRow::name),
    key("startedAt", &RecordedSetRow::started_at), key("endedAt", &RecordedSetRow::ended_at),
    key("trackCount", &RecordedSetRow::track_count));

void write_json(JsonWriter& w, const RecordedSetRow& row) {
  write_record(w, row, kRecordedSetRow);
}

constexpr auto kRecordedPlayRow = describe<RecordedPlayRow>(
    key("id", &RecordedPlayRow::id), key("deck", &RecordedPlayRow::deck),
    key("trackId", &RecordedPlayRow::track_id), key("title", &RecordedPlayRow::title),
    key("artist", &RecordedPlayRow::artist), key("playedAt", &RecordedPlayRow::played_at),
    key("manual", &RecordedPlayRow::manual));

void write_json(JsonWriter& w, const RecordedPlayRow& row) {
  write_record(w, row, kRecordedPlayRow);
}

namespace {

constexpr const char* kInsertPlay =
    "INSERT INTO recorded_set_play (recorded_set_id, deck, track_id, played_at, manual, "
    "updated_by) VALUES (?1,?2,?3,?4,0,'live')";

}  // namespace

Result<int64_t> start_recording(Db& db, const std::optional<std::string>& name, PlayLog* plays) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  if (plays) VESKO_TRY(plays->write_queued(&conn));
  const int64_t now = now_ms();

  // A failed check does not stop the start: the insert reports what is wrong.
  if (auto open = conn.prepare("SELECT 1 FROM recorded_set WHERE ended_at IS NULL"); open.ok()) {
    auto row = open->step();
    if (row.ok() && row.value()) return Err(kRecordingInProgress);
  }

  auto ins = conn.prepare(
      "INSERT INTO recorded_set (name, started_at, updated_at, updated_by) "
      "VALUES (?1,?2,?2,'user') RETURNING id");
  if (!ins.ok()) return std::move(ins).take_error();
  ins->bind(1, name).bind(2, now);
  auto row = ins->step();
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return Err("no id returned for the new recorded set");
  const int64_t id = ins->int64(0);
  VESKO_TRY(ins->run());
  return id;
}

Result<void> stop_recording(Db& db, int64_t set_id, PlayLog* plays) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  if (plays) VESKO_TRY(plays->write_queued(&conn));
  const int64_t now = now_ms();
  auto up = conn.prepare(
      "UPDATE recorded_set SET ended_at = ?1, updated_at = ?1 WHERE id = ?2 AND ended_at IS NULL");
  if (!up.ok()) return std::move(up).take_error();
  up->bind(1, now).bind(2, set_id);
  VESKO_TRY(up->run());
  if (conn.changes() == 0) return Err(kRecordingNotActive);
  return ok();
}

Result<std::vector<RecordedSetRow>> list_recorded_sets(Db& db, PlayLog* plays) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  if (plays) VESKO_TRY(plays->write_queued(&guard->conn()));
  auto q = guard->conn().prepare(
      "SELECT s.id, s.name, s.started_at, s.ended_at, COUNT(p.id) "
      "FROM recorded_set s "
      "LEFT JOIN recorded_set_play p ON p.recorded_set_id = s.id AND p.removed_at IS NULL "
      "GROUP BY s.id "
      "ORDER BY s.started_at DESC");
  if (!q.ok()) return std::move(q).take_error();
  auto out = fitting_rows(*q, [](RowReader& r) {
    return RecordedSetRow{r.i64(0), r.opt_text(1), r.i64(2), r.opt_i64(3), r.i64(4)};
  });
  return out;
}

Result<std::vector<RecordedPlayRow>> recorded_set_plays(Db& db, int64_t set_id, PlayLog* plays) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  if (plays) VESKO_TRY(plays->write_queued(&guard->conn()));
  auto q = guard->conn().prepare(
      "SELECT p.id, p.deck, p.track_id, t.title, t.artist, p.played_at, p.manual "
      "FROM recorded_set_play p "
      "JOIN track t ON t.id = p.track_id "
      "WHERE p.recorded_set_id = ?1 AND p.removed_at IS NULL "
      "ORDER BY p.played_at ASC");
  if (!q.ok()) return std::move(q).take_error();
  q->bind(1, set_id);
  auto out = fitting_rows(*q, [](RowReader& r) {
    return RecordedPlayRow{r.i64(0),      r.i64(1), r.i64(2), r.opt_text(3),
                           r.opt_text(4), r.i64(5), r.flag(6)};
  });
  return out;
}

Result<void> rename_recorded_set(Db& db, int64_t set_id, const std::string& name) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  auto up =
      guard->conn().prepare("UPDATE recorded_set SET name = ?1, updated_at = ?2 WHERE id = ?3");
  if (!up.ok()) return std::move(up).take_error();
  up->bind(1, name).bind(2, now).bind(3, set_id);
  return up->run();
}

Result<void> remove_recorded_play(Db& db, int64_t play_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  auto up = guard->conn().prepare("UPDATE recorded_set_play SET removed_at = ?1 WHERE id = ?2");
  if (!up.ok()) return std::move(up).take_error();
  up->bind(1, now).bind(2, play_id);
  return up->run();
}

Result<void> add_manual_recorded_play(Db& db, int64_t set_id, int64_t track_id,
                                      std::optional<int64_t> played_at_ms) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t played_at = played_at_ms ? *played_at_ms : now_ms();
  auto ins = guard->conn().prepare(
      "INSERT INTO recorded_set_play (recorded_set_id, deck, track_id, played_at, manual, "
      "updated_by) VALUES (?1,0,?2,?3,1,'user')");
  if (!ins.ok()) return std::move(ins).take_error();
  ins->bind(1, set_id).bind(2, track_id).bind(3, played_at);
  return ins->run();
}

Result<void> write_live_play(Connection& conn, uint8_t deck, int64_t track_id, int64_t played_at) {
  int64_t set_id = 0;
  {
    auto open = conn.prepare("SELECT id FROM recorded_set WHERE ended_at IS NULL");
    if (!open.ok()) return std::move(open).take_error();
    auto row = open->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!row.value()) return ok();
    set_id = open->int64(0);
  }
  auto ins = conn.prepare(kInsertPlay);
  if (!ins.ok()) return std::move(ins).take_error();
  ins->bind(1, set_id).bind(2, static_cast<int64_t>(deck)).bind(3, track_id).bind(4, played_at);
  return ins->run();
}

void log_live_play(Connection& conn, uint8_t deck, int64_t track_id, int64_t played_at) {
  (void)write_live_play(conn, deck, track_id, played_at);
}

PlayLog::PlayLog(std::shared_ptr<Db> db) : db_(std::move(db)) {
  // Both halves of the double buffer keep their room, so a post never allocates.
  queue_.reserve(kCapacity);
  batch_.reserve(kCapacity);
  thread_ = std::thread([this] { run(); });
}

PlayLog::~PlayLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PlayLog::post(uint8_t deck, int64_t track_id, int64_t played_at, std::function<void()> done) {
  try {
    std::lock_guard lock(mutex_);
    // Kept plays and those being written count too: together they always fit
    // the reserved room, so neither a post nor a kept entry allocates.
    if (queue_.size() + held_ >= kCapacity) return false;
    queue_.push_back(Entry{deck, track_id, played_at, std::move(done)});
    ++posted_;
    fresh_ = true;
  } catch (...) {
    return false;
  }
  wake_.notify_one();
  return true;
}

// Whether a stored play is the only outcome that frees its entry: a missing
// track or set is refused by its constraint for good, so such a play is
// dropped as before; what the disk refused is kept for another try.
static bool worth_keeping(Connection& conn) {
  switch (sqlite3_errcode(conn.raw()) & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return false;
    default:
      return true;
  }
}

Result<void> PlayLog::write_queued(Connection* conn) {
  std::lock_guard writing(writing_);
  {
    // Entries leave the queue only here, under the Db lock (or, at the very
    // end, on a connection of their own), so a recording command holding the
    // lock finds every play pressed before it.
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return ok();
    batch_.swap(queue_);
    held_ = batch_.size();
  }
  size_t written = 0;
  std::optional<std::string> failure;
  if (conn) {
    for (; written < batch_.size(); ++written) {
      const Entry& e = batch_[written];
      try {
        auto stored = write_live_play(*conn, e.deck, e.track_id, e.played_at);
        if (!stored.ok() && worth_keeping(*conn)) {
          failure = stored.error();
          break;
        }
      } catch (...) {
        // Costs only this entry; the play paths never hear of it.
      }
    }
  } else {
    written = batch_.size();  // a poisoned lock: skipped
  }
  // Every starter hears back now: its deck plays, and a kept play is not lost.
  size_t answered = 0;
  for (Entry& e : batch_) {
    if (e.answered) continue;
    e.answered = true;
    ++answered;
    if (!e.done) continue;
    try {
      e.done();
    } catch (...) {
      // An answer that could not be given costs only that answer.
    }
    e.done = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    if (failure) {
      // The kept plays go back in front of those posted meanwhile, in press
      // order, within the room both buffers keep.
      batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(written));
      for (Entry& e : queue_) batch_.push_back(std::move(e));
      queue_.clear();
      queue_.swap(batch_);
    } else {
      batch_.clear();
    }
    held_ = 0;
    retry_ = failure.has_value();
    finished_ += answered;
  }
  written_.notify_all();
  if (failure) return Err(*failure);
  return ok();
}

void PlayLog::flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = posted_;
  written_.wait(lock, [&] { return finished_ >= target; });
}

size_t PlayLog::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size() + held_;
}

std::optional<std::string> PlayLog::write_before_exit() {
  std::string reason;
  // Plays a controller pressed meanwhile get the same chance, a few times over.
  for (int round = 0; round < 3 && queued() > 0; ++round) {
    Result<void> written = ok();
    if (auto guard = db_->try_lock()) {
      written = write_queued(&guard->conn());
    } else if (db_->file_path().empty()) {
      written = Err("the library is not open from a file");
    } else {
      // The lock is held (a scan, an import, a load) or poisoned: SQLite's own
      // locking arbitrates between this connection and the library's.
      auto own = Connection::open(db_->file_path());
      written = own.ok() ? write_queued(own.value().get()) : Result<void>(Err(own.error()));
    }
    if (!written.ok()) {
      reason = written.error();
      break;
    }
  }
  const size_t left = queued();
  if (left == 0) return std::nullopt;
  if (reason.empty()) reason = "they were pressed while the program ended";
  return "[recording] " + std::to_string(left) + (left == 1 ? " play" : " plays") +
         " could not be written before the program ended: " + reason;
}

void PlayLog::run() {
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      if (retry_) {
        // Kept plays: another try at the next play, or after a while.
        wake_.wait_for(lock, kRetryInterval, [this] { return stopping_ || fresh_; });
      } else {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      }
      if (queue_.empty()) {
        if (stopping_) return;
        continue;
      }
      fresh_ = false;
      last = stopping_;
    }
    // Waits for the library with the queue free, so posts never wait.
    {
      auto guard = db_->lock();
      (void)write_queued(guard.ok() ? &guard->conn() : nullptr);
    }
    if (last) return;  // one last try at the end, whatever it could write
  }
}

bool log_play_after_start(PlayLog& log, LoadedIds& loaded, uint8_t deck,
                          std::function<void()> done) {
  const int64_t track_id = loaded.at(deck).load();
  if (track_id == -1) return false;
  return log.post(deck, track_id, now_ms(), std::move(done));
}

void register_recording_commands(CommandTable& table) {
  using state::db, state::plays;
  // The reading and recording commands first write the plays the log holds.
  table.add(
      command<"start_recording", Mode::Async, Takes<db>, OptText<"name">, plays>(start_recording));
  table.add(command<"stop_recording", Mode::Async, Takes<db>, I64<"setId">, plays>(stop_recording));
  table.add(command<"list_recorded_sets", Mode::Async, Takes<db>, plays>(list_recorded_sets));
  table.add(command<"recorded_set_plays", Mode::Async, Takes<db>, I64<"setId">, plays>(
      recorded_set_plays));
  table.add(command<"rename_recorded_set", Mode::Async, Takes<db>, I64<"setId">, Text<"name">>(
      rename_recorded_set));
  table.add(
      command<"remove_recorded_play", Mode::Async, Takes<db>, I64<"playId">>(remove_recorded_play));
  table.add(command<"add_manual_recorded_play", Mode::Async, Takes<db>, I64<"setId">,
                    I64<"trackId">, OptI64<"playedAtMs">>(add_manual_recorded_play));
}

}  // namespace vesko
