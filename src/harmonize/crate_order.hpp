// What harmonic and energy-arc ordering share: the crate check, typed reads of
// the entry columns, and writing a new order into the crate's order texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "lib/result.hpp"

namespace vesko {

// The kind of a live crate; "Crate not found." when there is none or the read fails.
Result<std::string> live_crate_kind(Connection& conn, int64_t playlist_id);

// Only a live plain list has an order to rework: "{feature} only works on regular
// crates — this is a {kind} crate, which has no fixed track order to reorder."
Result<void> require_regular_crate(Connection& conn, int64_t playlist_id, std::string_view feature);

// Column readers for entry rows: none when the value's storage class doesn't
// fit the field (the row is then left out).
bool read_id(const Stmt& s, int col, int64_t& out);
bool read_opt_text(const Stmt& s, int col, std::optional<std::string>& out);
bool read_opt_f64(const Stmt& s, int col, std::optional<double>& out);
bool read_opt_i64(const Stmt& s, int col, std::optional<int64_t>& out);

// The live entries of a live plain crate (checked as require_regular_crate does)
// in crate order, `columns` selected from track t and its analysis a: each row
// read by `read(stmt, entry)`, which answers false for a row to leave out. A
// stepping failure ends the list.
template <class T, class F>
Result<std::vector<T>> regular_crate_entries(Connection& conn, int64_t playlist_id,
                                             std::string_view feature, std::string_view columns,
                                             F&& read) {
  VESKO_TRY(require_regular_crate(conn, playlist_id, feature));
  std::string sql = "SELECT ";
  sql += columns;
  sql +=
      "\nFROM playlist_item pi\n"
      "JOIN track t ON t.id = pi.track_id\n"
      "LEFT JOIN analysis a ON a.track_id = t.id\n"
      "WHERE pi.playlist_id = ?1 AND pi.deleted_at IS NULL AND t.deleted_at IS NULL\n"
      "ORDER BY pi.rank";
  auto s = conn.prepare(sql);
  if (!s.ok()) return std::move(s).take_error();
  s->bind(1, playlist_id);
  std::vector<T> entries;
  for (;;) {
    auto row = s->step();
    if (!row.ok() || !row.value()) break;
    T t;
    if (read(*s, t)) entries.push_back(std::move(t));
  }
  return entries;
}

// Gives the crate's live entries of each id the order text of the id's
// position, all in one transaction: a failure leaves the old order whole.
// `update_sql` binds ?1 the order text, ?2 the crate and ?3 the track id.
Result<void> apply_crate_order(Db& db, int64_t playlist_id, const std::vector<int64_t>& ids,
                               std::string_view update_sql);

}  // namespace vesko
