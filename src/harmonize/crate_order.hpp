// What harmonic and energy-arc ordering share: the crate check, typed reads of
// the entry columns, and writing a new order into the crate's order texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Gives the crate's live entries of each id the order text of the id's
// position, all in one transaction: a failure leaves the old order whole.
// `update_sql` binds ?1 the order text, ?2 the crate and ?3 the track id.
Result<void> apply_crate_order(Db& db, int64_t playlist_id, const std::vector<int64_t>& ids,
                               std::string_view update_sql);

}  // namespace vesko
