#include "smart_crates/smart_criteria.hpp"

#include <array>
#include <map>

#include "commands/utf8.hpp"
#include "lib/record.hpp"

namespace vesko {

namespace {

// Every key may be missing or null (a member left absent); the array form
// carries all ten.
constexpr auto kCriteria = describe<SmartCriteria>(
    {"SmartCriteria", 10}, may("text", &SmartCriteria::text),
    may("bpmMin", &SmartCriteria::bpm_min), may("bpmMax", &SmartCriteria::bpm_max),
    may("energyMin", &SmartCriteria::energy_min), may("energyMax", &SmartCriteria::energy_max),
    may("key", &SmartCriteria::key), may("genre", &SmartCriteria::genre),
    may("unprepped", &SmartCriteria::unprepped), may("neverPlayed", &SmartCriteria::never_played),
    may("missingFiles", &SmartCriteria::missing_files));
constexpr auto& kKeys = kCriteria.key_names;

// Where each top-level member (or array element) of a JSON text ends, for
// naming the place of a reader's fault. The text has already parsed.
struct MemberSpan {
  size_t key_end = 0;    // the closing quote of the key (objects only)
  size_t value_end = 0;  // the last byte of the value
};
struct TopLevel {
  std::vector<MemberSpan> members;
  size_t close = 0;  // the closing bracket or brace, or the root value's last byte
};

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// From the opening quote at `i`: the index of the closing quote.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return s.size() - 1;
}

// From the first byte of a value at `i`: the index of its last byte.
size_t value_end(std::string_view s, size_t i) {
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i;
      }
    }
    return s.size() - 1;
  }
  while (i + 1 < s.size() && s[i + 1] != ',' && s[i + 1] != ']' && s[i + 1] != '}' &&
         s[i + 1] != ' ' && s[i + 1] != '\t' && s[i + 1] != '\n' && s[i + 1] != '\r') {
    ++i;
  }
  return i;
}

TopLevel scan_top_level(std::string_view s) {
  TopLevel top;
  // The JSON reader skips a leading byte-order mark; places still count its bytes.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t i = skip_space(s, s.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
  if (i >= s.size()) return top;
  if (s[i] != '{' && s[i] != '[') {
    top.close = value_end(s, i);
    return top;
  }
  const bool object = s[i] == '{';
  i = skip_space(s, i + 1);
  while (i < s.size() && s[i] != '}' && s[i] != ']') {
    MemberSpan m;
    if (object) {
      m.key_end = string_end(s, i);
      i = skip_space(s, m.key_end + 1);  // at ':'
      i = skip_space(s, i + 1);
    }
    m.value_end = value_end(s, i);
    top.members.push_back(m);
    i = skip_space(s, m.value_end + 1);
    if (i < s.size() && s[i] == ',') i = skip_space(s, i + 1);
  }
  top.close = i < s.size() ? i : s.size() - 1;
  return top;
}

std::string at_position(std::string_view s, size_t offset) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset && i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

void append_like(std::vector<SqlValue>& values, std::string_view trimmed) {
  std::string pattern;
  pattern.reserve(trimmed.size() + 2);
  pattern += '%';
  pattern += trimmed;
  pattern += '%';
  values.emplace_back(std::move(pattern));
}

}  // namespace

Result<SmartCriteria> read_smart_criteria(const JValue& v) {
  return read_described(v, kCriteria);
}

Result<SmartCriteria> parse_stored_criteria(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return std::move(parsed).take_error();
  const JValue& v = parsed.value();

  auto whole = read_smart_criteria(v);
  if (whole.ok()) return whole;

  // Read once more by hand, to find the member the fault belongs to.
  SmartCriteria c;
  const TopLevel top = scan_top_level(text);
  auto fail = [&](const std::string& reason, size_t offset) -> Result<SmartCriteria> {
    return Err(reason + at_position(text, offset));
  };
  if (v.kind == JValue::Kind::Object) {
    std::array<bool, kKeys.size()> seen{};
    for (size_t m = 0; m < v.members.size(); ++m) {
      const auto& [k, value] = v.members[m];
      size_t idx = 0;
      while (idx < kKeys.size() && kKeys[idx] != k) ++idx;
      if (idx == kKeys.size()) continue;
      const MemberSpan span = m < top.members.size() ? top.members[m] : MemberSpan{};
      if (seen[idx]) return fail("duplicate field `" + k + "`", span.key_end);
      seen[idx] = true;
      auto r = read_key(kCriteria, idx, c, value);
      if (!r.ok()) return fail(r.error(), span.value_end);
    }
  } else if (v.kind == JValue::Kind::Array) {
    for (size_t m = 0; m < v.items.size() && m < kKeys.size(); ++m) {
      auto r = read_key(kCriteria, m, c, v.items[m]);
      if (!r.ok()) {
        return fail(r.error(), m < top.members.size() ? top.members[m].value_end : top.close);
      }
    }
  }
  return fail(whole.error(), top.close);
}

std::string stored_criteria_text(const SmartCriteria& c) {
  std::string out;
  JsonWriter w(out);
  write_record(w, c, kCriteria);
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t ch = decode_utf8_at(s, i, len);
    if (!is_unicode_white_space(ch)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

Result<void> check_smart_texts(const SmartCriteria& c, int64_t like_limit) {
  // The pattern adds a percent sign at each end.
  const int64_t most = like_limit - 2;
  auto check = [&](const std::optional<std::string>& text, const char* what) -> Result<void> {
    if (!text) return ok();
    const auto n = static_cast<int64_t>(trim_unicode_space(*text).size());
    if (n > most) {
      return Err(std::string("smart crate ") + what + " is too long: " + std::to_string(n) +
                 " bytes, at most " + std::to_string(most < 0 ? 0 : most));
    }
    return ok();
  };
  VESKO_TRY(check(c.text, "text"));
  VESKO_TRY(check(c.genre, "genre"));
  return ok();
}

SmartConditions smart_where_clauses(const SmartCriteria& c) {
  SmartConditions out;
  out.sql = "t.deleted_at IS NULL";
  auto& values = out.values;
  auto add = [&](std::string_view condition) {
    out.sql += " AND ";
    out.sql += condition;
  };
  // The placeholder of the value about to be bound.
  auto next = [&] { return "?" + std::to_string(values.size() + 1); };

  if (c.text) {
    std::string_view t = trim_unicode_space(*c.text);
    if (t.find('\0') != std::string_view::npos) {
      // LIKE reads its pattern only up to a NUL ("%\0%" would match every
      // track); a containment test on the whole text, ASCII case folded as
      // LIKE does, finds the titles that hold it.
      add("(instr(lower(t.title), lower(?1)) > 0 OR instr(lower(t.artist), lower(?1)) > 0 OR "
          "instr(lower(t.genre), lower(?1)) > 0)");
      values.emplace_back(std::string(t));
    } else if (!t.empty()) {
      // Always the first value, so its three tests share ?1.
      add("(t.title LIKE ?1 OR t.artist LIKE ?1 OR t.genre LIKE ?1)");
      append_like(values, t);
    }
  }
  if (c.bpm_min) {
    add("a.bpm >= " + next());
    values.emplace_back(*c.bpm_min);
  }
  if (c.bpm_max) {
    add("a.bpm <= " + next());
    values.emplace_back(*c.bpm_max);
  }
  if (c.energy_min) {
    add("a.energy_rating >= " + next());
    values.emplace_back(*c.energy_min);
  }
  if (c.energy_max) {
    add("a.energy_rating <= " + next());
    values.emplace_back(*c.energy_max);
  }
  if (c.key) {
    std::string_view k = trim_unicode_space(*c.key);
    if (!k.empty()) {
      add("a.musical_key = " + next());
      values.emplace_back(std::string(k));
    }
  }
  if (c.genre) {
    std::string_view g = trim_unicode_space(*c.genre);
    if (g.find('\0') != std::string_view::npos) {
      const std::string n = next();
      add("instr(lower(t.genre), lower(" + n + ")) > 0");
      values.emplace_back(std::string(g));
    } else if (!g.empty()) {
      add("t.genre LIKE " + next());
      append_like(values, g);
    }
  }
  if (c.unprepped.value_or(false)) {
    add("t.id NOT IN (SELECT track_id FROM cue WHERE deleted_at IS NULL)");
  }
  if (c.never_played.value_or(false)) add("t.hash_state = 'done' AND t.play_count = 0");
  if (c.missing_files.value_or(false)) {
    add("t.id IN (SELECT track_id FROM file WHERE state = 'missing')");
  }
  return out;
}

std::string renumber_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::map<std::string_view, int> given;
  int count = 0;
  for (size_t i = 0; i < sql.size();) {
    if (sql[i] != '?') {
      out += sql[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
    std::string_view digits = sql.substr(i + 1, j - i - 1);
    int number;
    if (digits.empty()) {
      number = ++count;
    } else if (auto it = given.find(digits); it != given.end()) {
      number = it->second;
    } else {
      number = ++count;
      given.emplace(digits, number);
    }
    out += '?';
    out += std::to_string(number);
    i = j;
  }
  return out;
}

void bind_values(Stmt& s, const std::vector<SqlValue>& values, int first) {
  int idx = first;
  for (const SqlValue& v : values) {
    std::visit([&](const auto& x) { s.bind(idx, x); }, v);
    ++idx;
  }
}

}  // namespace vesko
