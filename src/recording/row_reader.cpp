/*
 * Checks a column's stored type before reading it; a mismatch clears fits_ and yields a
 * placeholder, so callers must test fits() before keeping the record.
 */
#include "recording/row_reader.hpp"

#include "commands/utf8.hpp"

namespace vesko {

int64_t RowReader::i64(int col) {
  if (s_.column_type(col) != SQLITE_INTEGER) {
    fits_ = false;
    return 0;
  }
  return s_.int64(col);
}

std::optional<int64_t> RowReader::opt_i64(int col) {
  if (s_.is_null(col)) return std::nullopt;
  // A non-null value of another type still rejects the row rather than reading as none.
  return i64(col);
}

double RowReader::f64(int col) {
  switch (s_.column_type(col)) {
    case SQLITE_FLOAT:
      return s_.f64(col);
    case SQLITE_INTEGER:
      // Integers beyond 2^53 in magnitude may be rounded here.
      return static_cast<double>(s_.int64(col));
    default:
      fits_ = false;
      return 0;
  }
}

std::optional<double> RowReader::opt_f64(int col) {
  if (s_.is_null(col)) return std::nullopt;
  return f64(col);
}

std::string RowReader::text(int col) {
  if (s_.column_type(col) != SQLITE_TEXT) {
    fits_ = false;
    return {};
  }
  std::string t = s_.text(col);
  if (!valid_utf8(t)) {
    fits_ = false;
    return {};
  }
  return t;
}

std::optional<std::string> RowReader::opt_text(int col) {
  if (s_.is_null(col)) return std::nullopt;
  return text(col);
}

bool RowReader::flag(int col) {
  // 2 or -1 reads as true; a misfit reads as false.
  return i64(col) != 0;
}

}  // namespace vesko
