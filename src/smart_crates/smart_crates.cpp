#include "smart_crates/smart_crates.hpp"

#include "commands/order_text.hpp"
#include "commands/utf8.hpp"

namespace vesko {

namespace {

// Each track has at most one analysis row, so the join gives one row per track
// and COUNT(*) counts the tracks themselves (no distinct pass needed).
constexpr std::string_view kCountPrefix =
    "SELECT COUNT(*) FROM track t LEFT JOIN analysis a ON a.track_id = t.id WHERE ";
// One row per matching track: its id and its keyset title.
constexpr std::string_view kCandidatesPrefix =
    "SELECT t.id, COALESCE(t.title,'') FROM track t LEFT JOIN analysis a ON a.track_id = t.id "
    "WHERE ";

struct Statement {
  std::string sql;
  std::vector<SqlValue> values;
};

Statement with_conditions(std::string_view prefix, const SmartCriteria& criteria) {
  SmartConditions cond = smart_where_clauses(criteria);
  std::string sql(prefix);
  sql += renumber_placeholders(cond.sql);
  return {std::move(sql), std::move(cond.values)};
}

// The numbered conditions always match their values; a mismatch would be a
// fault of the builder, refused rather than run with missing values.
Result<void> check_parameters(Stmt& s, size_t values) {
  const int needed = sqlite3_bind_parameter_count(s.raw());
  if (needed == static_cast<int>(values)) return ok();
  return Err("Wrong number of parameters passed to query. Got " + std::to_string(values) +
             ", needed " + std::to_string(needed));
}

// The stored criteria of a smart crate (empty for a null column).
Result<SmartCriteria> stored_criteria(Connection& conn, int64_t playlist_id) {
  auto s = conn.prepare("SELECT smart_query FROM playlist WHERE id = ?1 AND kind = 'smart'");
  if (!s.ok()) return std::move(s).take_error();
  s->bind(1, playlist_id);
  auto row = s->step();
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return Err("Query returned no rows");
  switch (s->column_type(0)) {
    case SQLITE_NULL:
      return SmartCriteria{};
    case SQLITE_TEXT:
      break;
    case SQLITE_INTEGER:
      return Err("invalid column type INTEGER at index: 0, name: smart_query");
    case SQLITE_FLOAT:
      return Err("invalid column type REAL at index: 0, name: smart_query");
    default:
      return Err("invalid column type BLOB at index: 0, name: smart_query");
  }
  std::string text = s->text(0);
  if (!valid_utf8(text)) return Err("invalid UTF-8 text at index: 0, name: smart_query");
  return parse_stored_criteria(text);
}

}  // namespace

int64_t count_smart_crate(Connection& conn, const SmartCriteria& criteria) {
  Statement st = with_conditions(kCountPrefix, criteria);
  auto s = conn.prepare(st.sql);
  if (!s.ok()) return 0;
  if (!check_parameters(*s, st.values.size()).ok()) return 0;
  bind_values(*s, st.values);
  auto row = s->step();
  if (!row.ok() || !row.value() || s->column_type(0) != SQLITE_INTEGER) return 0;
  return s->int64(0);
}

Result<int64_t> create_smart_playlist(Db& db, const std::string& name,
                                      const SmartCriteria& criteria) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  const int64_t now = now_ms();
  VESKO_TRY(
      check_smart_texts(criteria, sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)));

  int64_t roots = 0;
  {
    auto s = conn.prepare(
        "SELECT COUNT(*) FROM playlist WHERE parent_id IS NULL AND deleted_at IS NULL");
    if (!s.ok()) return std::move(s).take_error();
    auto row = s->step();
    if (!row.ok()) return std::move(row).take_error();
    if (row.value()) roots = s->int64(0);
  }

  auto s = conn.prepare(
      "INSERT INTO playlist (parent_id, name, kind, smart_query, rank, updated_at, updated_by)\n"
      "VALUES (NULL, ?1, 'smart', ?2, ?3, ?4, 'user') RETURNING id");
  if (!s.ok()) return std::move(s).take_error();
  s->bind(1, name)
      .bind(2, stored_criteria_text(criteria))
      .bind(3, order_text(static_cast<uint64_t>(roots)))
      .bind(4, now);
  auto row = s->step();
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return Err("Query returned no rows");
  const int64_t id = s->int64(0);
  // Finish the statement so the insert is complete before the lock is released.
  auto done = s->step();
  if (!done.ok()) return std::move(done).take_error();
  return id;
}

Result<TrackPage> smart_playlist_tracks(Db& db, int64_t playlist_id,
                                        const std::optional<std::string>& after_title,
                                        std::optional<int64_t> after_id,
                                        std::optional<int64_t> limit) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  const int64_t page_size = page_size_for(limit);

  auto criteria = stored_criteria(conn, playlist_id);
  if (!criteria.ok()) return std::move(criteria).take_error();

  // The total and the page come from one pass over the matching tracks; the
  // page's rows are then read by id.
  Statement st = with_conditions(kCandidatesPrefix, criteria.value());
  auto s = conn.prepare(st.sql);
  if (!s.ok()) return std::move(s).take_error();
  VESKO_TRY(check_parameters(*s, st.values.size()));
  bind_values(*s, st.values);
  return page_track_list(conn, *s, keyset_cursor(after_title, after_id), page_size);
}

}  // namespace vesko
