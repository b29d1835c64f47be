/*
 * Adds missing cues in one pass under the database lock: the whole candidate list is read first,
 * then each file is located, decoded, analysed and given its cues before the next. A file that
 * fails to resolve or decode is counted and passed over, while a failed insert ends the run. A
 * track that gains a cue drops out of the next run's candidates; one whose analysis finds neither
 * position is decoded again.
 */
#include "cuegen/auto_cues.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/utf8.hpp"
#include "commands/volumes.hpp"
#include "cuegen/intro_outro.hpp"
#include "lib/record.hpp"
#include "workers/decode_pool.hpp"

namespace vesko {

namespace {

// A track with two live files yields two rows, and both are worked through even if the first one
// adds cues, because the list is read beforehand. Deleted cues don't count, so a track whose cues
// were all deleted is a candidate again.
constexpr const char* kCandidates =
    "SELECT t.id, v.fs_uuid, f.rel_path\n"
    "FROM track t\n"
    "JOIN file f ON f.track_id = t.id AND f.state != 'dead'\n"
    "JOIN volume v ON v.id = f.volume_id\n"
    "WHERE t.deleted_at IS NULL\n"
    "AND NOT EXISTS (SELECT 1 FROM cue c WHERE c.track_id = t.id AND c.deleted_at IS NULL)";

constexpr const char* kPrepped =
    "SELECT COUNT(*) FROM track t WHERE t.deleted_at IS NULL\n"
    "AND EXISTS (SELECT 1 FROM cue c WHERE c.track_id = t.id AND c.deleted_at IS NULL)";

// insert_cue binds both insert texts alike, so their placeholders must keep the same order: track,
// position in milliseconds, time stamp.
constexpr const char* kInsertIntro =
    "INSERT INTO cue (track_id, kind, position_ms, label, updated_at, updated_by) "
    "VALUES (?1,'memory',?2,'Intro',?3,'autocue')";
constexpr const char* kInsertOutro =
    "INSERT INTO cue (track_id, kind, position_ms, label, updated_at, updated_by) "
    "VALUES (?1,'memory',?2,'Outro',?3,'autocue')";

struct Candidate {
  int64_t track_id = 0;
  std::string volume_key;
  std::string rel_path;
};

// SQLite may store a value of another type in a text column. The type is asked before the text is
// read, since reading a column as text can convert it and make its reported type meaningless.
bool readable_text(const Stmt& s, int col) {
  return s.column_type(col) == SQLITE_TEXT && valid_utf8(s.text(col));
}

Result<std::vector<Candidate>> read_candidates(Connection& conn) {
  auto s = conn.prepare(kCandidates);
  if (!s.ok()) return std::move(s).take_error();
  std::vector<Candidate> out;
  for (;;) {
    auto more = s->step();
    if (!more.ok() || !more.value()) break;  // a stepping failure ends the list
    // Rows skipped here never enter the list, so they show up in none of the report's counts.
    if (s->column_type(0) != SQLITE_INTEGER || !readable_text(*s, 1) || !readable_text(*s, 2)) {
      continue;
    }
    out.push_back({s->int64(0), s->text(1), s->text(2)});
  }
  return out;
}

// Any failure gives 0 instead of an error, because the number only feeds the report and should not
// stop the run.
int64_t count_prepped(Connection& conn) {
  auto s = conn.prepare(kPrepped);
  if (!s.ok()) return 0;
  auto row = s->step();
  if (!row.ok() || !row.value() || s->column_type(0) != SQLITE_INTEGER) return 0;
  return s->int64(0);
}

Result<void> insert_cue(Connection& conn, const char* sql, int64_t track_id, double position_ms,
                        int64_t stamp) {
  auto s = conn.prepare(sql);
  if (!s.ok()) return std::move(s).take_error();
  // A failed bind is not seen on this line; run() returns it from its first step.
  s->bind(1, track_id).bind(2, position_ms).bind(3, stamp);
  return s->run();
}

}  // namespace

constexpr auto kAutoCueReport =
    describe<AutoCueReport>(key("tracks_checked", &AutoCueReport::tracks_checked),
                            key("already_prepped", &AutoCueReport::already_prepped),
                            key("unresolvable", &AutoCueReport::unresolvable),
                            key("undecodable", &AutoCueReport::undecodable),
                            key("intro_cues_added", &AutoCueReport::intro_cues_added),
                            key("outro_cues_added", &AutoCueReport::outro_cues_added));

void write_json(JsonWriter& w, const AutoCueReport& r) {
  write_record(w, r, kAutoCueReport);
}

Result<AutoCueReport> generate_auto_cues(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  auto candidates = read_candidates(conn);
  if (!candidates.ok()) return std::move(candidates).take_error();

  AutoCueReport report;
  // Counted before the first insert, so tracks that gain cues in this run are not included.
  report.already_prepped = count_prepped(conn);
  const int64_t stamp = now_ms();  // one time stamp for every cue of the run
  report.tracks_checked = static_cast<int64_t>(candidates->size());

  const DriveTable drives = current_drive_table();  // once for the whole run
  for (const Candidate& c : *candidates) {
    const auto path = locate_volume_file(c.volume_key, c.rel_path, drives);
    struct stat st {};
    // The missing path is tested first, so stat never dereferences an empty optional. stat only
    // shows that something exists there; whether it can be decoded is found out below.
    if (!path || ::stat(path->c_str(), &st) != 0) {
      ++report.unresolvable;
      continue;
    }
    // Decoded and analysed in a worker: a file that crashes the decoder is
    // only undecodable.
    const auto audio = decode_and_analyse({*path, kAutoCueDecodeSeconds, kMonoIntroOutro});
    // A decode that succeeds but brings no intro and outro result counts as undecodable too. A
    // result with both positions empty passes, and adds nothing to any counter.
    if (!audio.ok() || !audio->intro_outro) {
      ++report.undecodable;
      continue;
    }
    const IntroOutro& found = *audio->intro_outro;
    if (found.intro) {
      // The counter rises only after the insert has succeeded. Intro and outro are independent, so
      // a file may gain just one of them.
      VESKO_TRY(insert_cue(conn, kInsertIntro, c.track_id, *found.intro, stamp));
      ++report.intro_cues_added;
    }
    if (found.outro) {
      VESKO_TRY(insert_cue(conn, kInsertOutro, c.track_id, *found.outro, stamp));
      ++report.outro_cues_added;
    }
  }
  return report;
}

}  // namespace vesko
