#include "recording/row_reader.hpp"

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
  return i64(col);
}

double RowReader::f64(int col) {
  switch (s_.column_type(col)) {
    case SQLITE_FLOAT:
      return s_.f64(col);
    case SQLITE_INTEGER:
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
  return i64(col) != 0;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vesko
