/*
 * Checks a crate's kind, reads entry columns by storage class and stores a new order. The check
 * and the readers work on a connection or statement the caller already holds, while
 * apply_crate_order takes the database lock itself. A reader's false speaks of one row, whereas
 * the functions that return a Result report a failure of the whole request.
 */
#include "harmonize/crate_order.hpp"

#include "commands/order_text.hpp"
#include "commands/utf8.hpp"

namespace vesko {

Result<std::string> live_crate_kind(Connection& conn, int64_t playlist_id) {
  const Err not_found("Crate not found.");
  auto s = conn.prepare("SELECT kind FROM playlist WHERE id=?1 AND deleted_at IS NULL");
  if (!s.ok()) return not_found;
  s->bind(1, playlist_id);
  auto row = s->step();
  if (!row.ok() || !row.value() || s->column_type(0) != SQLITE_TEXT) return not_found;
  std::string kind = s->text(0);
  if (!valid_utf8(kind)) return not_found;
  return kind;
}

bool read_id(const Stmt& s, int col, int64_t& out) {
  if (s.column_type(col) != SQLITE_INTEGER) return false;
  out = s.int64(col);
  return true;
}

bool read_opt_text(const Stmt& s, int col, std::optional<std::string>& out) {
  switch (s.column_type(col)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_TEXT:
      out = s.text(col);
      // `out` is already set when this answers false, so the caller must discard the entry.
      return valid_utf8(*out);
    default:
      return false;
  }
}

bool read_opt_f64(const Stmt& s, int col, std::optional<double>& out) {
  switch (s.column_type(col)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_FLOAT:
      out = s.f64(col);
      return true;
    case SQLITE_INTEGER:
      // SQLite can hold a whole number as an integer, so a stored 128 is read as 128.0.
      out = static_cast<double>(s.int64(col));
      return true;
    default:
      return false;
  }
}

bool read_opt_i64(const Stmt& s, int col, std::optional<int64_t>& out) {
  switch (s.column_type(col)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_INTEGER:
      out = s.int64(col);
      return true;
    default:
      return false;
  }
}

Result<void> apply_crate_order(Db& db, int64_t playlist_id, const std::vector<int64_t>& ids,
                               std::string_view update_sql) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  auto tx = Transaction::begin(conn);
  if (!tx.ok()) return std::move(tx).take_error();
  auto s = conn.prepare(update_sql);
  if (!s.ok()) return std::move(s).take_error();
  for (size_t i = 0; i < ids.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    s->reset();
    // Ids missing from the list keep their old order text; an id listed twice ends with the text
    // of its later position.
    s->bind(1, order_text(i)).bind(2, playlist_id).bind(3, ids[i]);
    VESKO_TRY(s->run());
  }
  return tx->commit();
}

Result<void> require_regular_crate(Connection& conn, int64_t playlist_id,
                                   std::string_view feature) {
  auto kind = live_crate_kind(conn, playlist_id);
  if (!kind.ok()) return std::move(kind).take_error();
  // The stored kind goes into the message, so a smart crate is reported as "a smart crate".
  if (kind.value() != "list") {
    return Err(std::string(feature) + " only works on regular crates — this is a " + kind.value() +
               " crate, which has no fixed track order to reorder.");
  }
  return {};
}

}  // namespace vesko
