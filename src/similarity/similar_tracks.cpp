/*
 * Finds tracks near a seed track in two queries under one database lock. The first reads the
 * seed's tempo and key from its analysis; these become a BPM range and a set of compatible keys.
 * The second is one fixed statement in which flags switch each axis on or off, and its rows become
 * the result.
 */
#include "similarity/similar_tracks.hpp"

#include <optional>
#include <string>

#include "commands/utf8.hpp"
#include "key/compatible_keys.hpp"

namespace vesko {

namespace {

// One fixed text: an absent axis is switched off by ?2 or ?5, not by changing the SQL.
constexpr const char* kCandidates =
    "SELECT t.id, t.title, t.artist, t.genre, a.bpm, a.musical_key, t.duration_ms,\n"
    "COALESCE(SUM(c.kind='hot'),0), t.hash_state, a.energy_rating\n"
    "FROM track t\n"
    "LEFT JOIN analysis a ON a.track_id = t.id\n"
    "LEFT JOIN cue c ON c.track_id = t.id AND c.deleted_at IS NULL\n"
    "WHERE t.deleted_at IS NULL AND t.id != ?1\n"
    "AND (\n"
    "(?2 AND a.bpm BETWEEN ?3 AND ?4)\n"
    "OR (?5 AND a.musical_key IN (?6,?7,?8,?9))\n"
    ")\n"
    "GROUP BY t.id\n"
    "ORDER BY\n"
    "-- Tracks matching on BOTH axes first, then BPM-only, then key-only.\n"
    "(CASE WHEN ?2 AND a.bpm BETWEEN ?3 AND ?4 THEN 1 ELSE 0 END) +\n"
    "(CASE WHEN ?5 AND a.musical_key IN (?6,?7,?8,?9) THEN 1 ELSE 0 END) DESC,\n"
    "ABS(COALESCE(a.bpm, 0) - ?10)\n"
    "LIMIT 50";

// Must equal the highest placeholder number in kCandidates, which is what SQLite reports as the
// count; repeated uses such as ?2 add nothing.
constexpr int kParameters = 10;

// The table is indexed by SQLite's type codes, 1 to 5. Text in the tempo column has code 3 and
// gives "invalid column type TEXT at index: 0, name: bpm".
Err bad_seed_column(int col, const Stmt& s) {
  static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  int t = s.column_type(col);
  return Err("invalid column type " + std::string(t >= 1 && t <= 5 ? kTypes[t] : "?") +
             " at index: " + std::to_string(col) + ", name: " + (col == 0 ? "bpm" : "musical_key"));
}

}  // namespace

Result<std::vector<TrackRow>> similar_tracks(Db& db, int64_t track_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  std::optional<double> bpm;
  std::optional<std::string> key;
  {
    auto s = conn.prepare("SELECT bpm, musical_key FROM analysis WHERE track_id = ?1");
    if (!s.ok()) return std::move(s).take_error();
    s->bind(1, track_id);
    auto row = s->step();
    if (!row.ok()) return std::move(row).take_error();
    // A seed with no analysis row is an error, whereas a row with both columns null gives an empty
    // list further down.
    if (!row.value()) return Err("Query returned no rows");
    switch (s->column_type(0)) {
      case SQLITE_NULL:
        break;
      case SQLITE_FLOAT:
        bpm = s->f64(0);
        break;
      case SQLITE_INTEGER:
        bpm = static_cast<double>(s->int64(0));
        break;
      default:
        return bad_seed_column(0, *s);
    }
    if (s->column_type(1) == SQLITE_TEXT) {
      key = s->text(1);
      if (!valid_utf8(*key)) {
        return Err("invalid UTF-8 text at index: 1, name: musical_key");
      }
    } else if (!s->is_null(1)) {
      return bad_seed_column(1, *s);
    }
  }
  if (!bpm && !key) return std::vector<TrackRow>{};

  // Six percent either way: a seed at 120 BPM gives 112.8 to 127.2. The zeros for a missing tempo
  // are never compared, as ?2 is then 0.
  const double low = bpm ? 0.94 * *bpm : 0.0;
  const double high = bpm ? 1.06 * *bpm : 0.0;
  std::vector<std::string> keys = key ? compatible_keys(*key) : std::vector<std::string>{};
  // Has to be read before the resize, after which the vector always has four elements, enough for
  // ?6 to ?9.
  const bool has_keys = !keys.empty();
  keys.resize(4);

  auto s = conn.prepare(kCandidates);
  if (!s.ok()) return std::move(s).take_error();
  if (sqlite3_bind_parameter_count(s->raw()) != kParameters) {
    return Err("Wrong number of parameters passed to query. Got " + std::to_string(kParameters) +
               ", needed " + std::to_string(sqlite3_bind_parameter_count(s->raw())));
  }
  // ?10 is the tempo that distances are measured from. Without one it is 0, so key matches come by
  // rising BPM, those with no BPM first.
  s->bind(1, track_id)
      .bind(2, int64_t{bpm ? 1 : 0})
      .bind(3, low)
      .bind(4, high)
      .bind(5, int64_t{has_keys ? 1 : 0})
      .bind(6, keys[0])
      .bind(7, keys[1])
      .bind(8, keys[2])
      .bind(9, keys[3])
      .bind(10, bpm.value_or(0.0));

  return all_track_rows(*s);
}

}  // namespace vesko
