// The criteria of a smart crate: how the page sends them, how they are stored
// in `playlist.smart_query`, and the SQL conditions they stand for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct SmartCriteria {
  std::optional<std::string> text;
  std::optional<double> bpm_min;
  std::optional<double> bpm_max;
  std::optional<int64_t> energy_min;
  std::optional<int64_t> energy_max;
  std::optional<std::string> key;
  std::optional<std::string> genre;
  std::optional<bool> unprepped;
  std::optional<bool> never_played;
  std::optional<bool> missing_files;
};

// Reads an object (keys case-sensitive, unknown keys ignored, a key given twice
// refused) or an array of the ten values in key order. Null leaves a member absent.
Result<SmartCriteria> read_smart_criteria(const JValue& v);

// Reads a stored `smart_query` text. Failures name the place of the fault as
// "at line L column C" (syntax errors in the parser's own form).
Result<SmartCriteria> parse_stored_criteria(std::string_view text);

// The stored form: one compact object with all ten keys in order, null for
// absent members.
std::string stored_criteria_text(const SmartCriteria& c);

// A value bound to a condition's placeholder.
using SqlValue = std::variant<std::string, double, int64_t>;

struct SmartConditions {
  std::string sql;  // the conditions joined with " AND "
  std::vector<SqlValue> values;
};

// Refuses a text or genre that would make a LIKE pattern longer than the
// connection's limit (such a crate could never list a track):
// "smart crate {text|genre} is too long: {n} bytes, at most {m}".
Result<void> check_smart_texts(const SmartCriteria& c, int64_t like_limit);

// "t.deleted_at IS NULL" and one condition per member that applies, in fixed
// member order. Placeholders are numbered by the values bound before them; the
// user's text is always bound, never written into the SQL.
SmartConditions smart_where_clauses(const SmartCriteria& c);

// Renumbers placeholders in order of first appearance: repeated digits keep
// the number given the first time, a bare "?" is always a new one.
std::string renumber_placeholders(std::string_view sql);

// Binds values as ?1, ?2, ... in order.
void bind_values(Stmt& s, const std::vector<SqlValue>& values, int first = 1);

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vesko
