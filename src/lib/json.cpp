/*
 * Turns JSON text into a JValue tree, reads typed values from it with reason texts, and writes
 * values back as compact JSON. Parsing feeds SAX events to a builder that keeps a stack of open
 * containers and fills each value in place. The readers test a value's kind and build type errors
 * from one description of what was found. Floating-point text in errors and in output comes from
 * the same split into digits and exponent. The writer appends to the caller's string and tracks
 * only what commas need, so balanced begin and end calls are the caller's duty.
 */
#include "lib/json.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vesko {

// Gives nullptr both for a value that is not an object and for an absent key.
const JValue* JValue::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

namespace {

// Builds a JValue from nlohmann's SAX events, so every literal keeps its kind
// and every key stays in document order (repeats included).
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(JValue& root) : root_(root) {}

  bool null() override { return put(JValue{}); }
  bool boolean(bool val) override {
    JValue v;
    v.kind = JValue::Kind::Bool;
    v.b = val;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    JValue v;
    v.kind = JValue::Kind::Int;
    v.i = val;
    return put(std::move(v));
  }
  // nlohmann reports integer literals without a minus sign here, so those that fit int64_t are
  // turned into Int: 9223372036854775807 becomes Int, 9223372036854775808 becomes UInt.
  bool number_unsigned(number_unsigned_t val) override {
    JValue v;
    if (val <= static_cast<uint64_t>(INT64_MAX)) {
      v.kind = JValue::Kind::Int;
      v.i = static_cast<int64_t>(val);
    } else {
      v.kind = JValue::Kind::UInt;
      v.u = val;
    }
    return put(std::move(v));
  }
  bool number_float(number_float_t val, const string_t&) override {
    JValue v;
    v.kind = JValue::Kind::Float;
    v.f = val;
    return put(std::move(v));
  }
  bool string(string_t& val) override {
    JValue v;
    v.kind = JValue::Kind::String;
    v.s = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(JValue::Kind::Object); }
  // The member starts out null, and the value event that follows fills it through slot().
  bool key(string_t& val) override {
    stack_.back()->members.emplace_back(std::move(val), JValue{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(JValue::Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, a new last element of the open array, or the newest
  // member of the open object. Call it once per value, since each call on an array appends, and
  // for an object only after key() has added the member.
  JValue* slot() {
    if (stack_.empty()) return &root_;
    JValue* top = stack_.back();
    if (top->kind == JValue::Kind::Array) return &top->items.emplace_back();
    return &top->members.back().second;
  }
  bool put(JValue&& v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(JValue::Kind kind) {
    // Tested before slot(), so a refused container leaves no element behind. With 1024 open, the
    // next one fails. The limit also bounds write_json on a parsed tree, which recurses once per
    // level.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "recursion limit exceeded";
      return false;
    }
    JValue* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }

  JValue& root_;
  std::vector<JValue*>
      stack_;  // open containers; a parent's vector never grows while a child is open
  std::string error_;
};

// A finite double as its shortest round-trip digits and decimal exponent:
// value = 0.d1d2d3... x 10^point (so "128" has point 3).
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  // Zero or less puts zeros after the decimal point: 0.0015 has digits "15" and point -2.
  int point = 0;
};

// A template so that a float gets float's own shortest digits: 0.1f gives "1", while widened to
// double it would give "10000000149011612". The value must be finite, which the callers check
// first.
template <class F>
Decimal decompose(F v) {
  char buf[64];
  // Gives the shortest text that reads back the same: 1500.0 becomes "1.5e+03", hence digits "15"
  // and point 4.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp = 0;
  std::string_view exps = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus; with the plus left in, exp would stay 0.
  if (!exps.empty() && exps.front() == '+') exps.remove_prefix(1);
  std::from_chars(exps.data(), exps.data() + exps.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

// Plain decimal notation, always with a fraction part ("215000.0", "0.0000001").
std::string plain_decimal(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  int n = static_cast<int>(d.digits.size());
  // The point lies before the digits: "15" with point -2 gives "0.0015".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
    out += ".0";
  } else {
    // The point falls among the digits: "1285" with point 3 gives "128.5".
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.point), std::string::npos);
  }
  return out;
}

// Compact form: plain within a moderate range of magnitudes (whole values keep
// ".0"), exponent notation ("1e16", "1.5e-7") outside it.
std::string compact_decimal(const Decimal& d, int max_point, int min_point) {
  // The lower bound is exclusive, the upper inclusive. With 16 and -5, 1e15 has point 16 and stays
  // plain while 1e16 has 17 and does not; 1e-5 has point -4 and stays plain while 1e-6 has -5 and
  // does not.
  if (d.point > min_point && d.point <= max_point) return plain_decimal(d);
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  out += std::to_string(d.point - 1);
  return out;
}

void append_hex4(std::string& out, unsigned c) {
  static const char* hex = "0123456789abcdef";
  out += "\\u00";
  out.push_back(hex[(c >> 4) & 0xf]);
  out.push_back(hex[c & 0xf]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
// `bad` then gets the length of the maximal invalid subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte only. They are narrowed to refuse overlong forms after
  // E0 and F0, surrogates after ED, and code points above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (t < l || t > h) return 0;
    // Counts the bytes that fit so far. For E2 82 41 it ends at 2, so the caller writes one U+FFFD
    // and goes on at 41; text ending after E2 82 gives the same count.
    bad = k + 1;
  }
  return need + 1;
}

// Rust-style debug quoting of a text: the way a found string is named in reasons.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = utf8_sequence(s, i, bad);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      i += bad;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case 0:
          out += "\\0";
          break;
        default:
          // Braced hex without padding, and DEL is escaped as well; escape_into pads to four
          // digits and leaves DEL as it is.
          if (c < 0x20 || c == 0x7f) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Writes a JSON string: quote, backslash and control characters escaped, every
// other character as UTF-8, each invalid sequence as U+FFFD.
void escape_into(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = utf8_sequence(s, i, bad);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      i += bad;
      continue;
    }
    if (n == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            append_hex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

Result<JValue> parse_json(std::string_view text) {
  JValue root;
  Builder builder(root);
  // sax_parse by default also refuses text after the first value. On failure the partly built root
  // is dropped and only the message is returned.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) {
    return Err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

std::string describe_found(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null:
      return "null";
    case JValue::Kind::Bool:
      return v.b ? "boolean `true`" : "boolean `false`";
    case JValue::Kind::Int:
      return "integer `" + std::to_string(v.i) + "`";
    case JValue::Kind::UInt:
      return "integer `" + std::to_string(v.u) + "`";
    case JValue::Kind::Float:
      if (!std::isfinite(v.f))
        return std::string("floating point `") + (v.f > 0 ? "inf`" : "-inf`");
      // Errors show plain notation at every magnitude: 1e16 reads "10000000000000000.0" here,
      // while the writer gives "1e16".
      return "floating point `" + plain_decimal(decompose(v.f)) + "`";
    case JValue::Kind::String:
      return "string " + debug_quote(v.s);
    case JValue::Kind::Array:
      return "sequence";
    case JValue::Kind::Object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const JValue& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe_found(found);
  out += ", expected ";
  out += expected;
  return out;
}

namespace {
// For a number of the right kind but out of range, where invalid_type names a wrong kind: 300 read
// as u8 gives "invalid value: integer `300`, expected u8".
std::string invalid_value(const JValue& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += describe_found(found);
  out += ", expected ";
  out += expected;
  return out;
}
}  // namespace

// A Float is refused even when whole, so 5.0 is an invalid type. UInt is an integer too large for
// the range, hence an invalid value.
Result<int64_t> read_i64(const JValue& v) {
  if (v.kind == JValue::Kind::Int) return v.i;
  if (v.kind == JValue::Kind::UInt) return Err(invalid_value(v, "i64"));
  return Err(invalid_type(v, "i64"));
}

Result<uint8_t> read_u8(const JValue& v) {
  if (v.kind == JValue::Kind::Int) {
    if (v.i >= 0 && v.i <= 255) return static_cast<uint8_t>(v.i);
    return Err(invalid_value(v, "u8"));
  }
  if (v.kind == JValue::Kind::UInt) return Err(invalid_value(v, "u8"));
  return Err(invalid_type(v, "u8"));
}

Result<float> read_f32(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Int:
      return static_cast<float>(v.i);
    case JValue::Kind::UInt:
      return static_cast<float>(v.u);
    case JValue::Kind::Float: {
      double f = v.f;
      // Converting a double beyond float's range is undefined in C++, so such values are settled
      // by hand: 3.4028235e38 is below the halfway point and gives FLT_MAX, 1e39 gives infinity.
      if (std::isfinite(f) && std::fabs(f) > static_cast<double>(FLT_MAX)) {
        // Beyond the largest float: nearest rounding gives infinity from the
        // halfway point 2^128 - 2^103 on, the largest float below it.
        const double halfway = 0x1.ffffffp+127;
        float mag = std::fabs(f) >= halfway ? INFINITY : FLT_MAX;
        return f < 0 ? -mag : mag;
      }
      return static_cast<float>(f);
    }
    default:
      return Err(invalid_type(v, "f32"));
  }
}

Result<double> read_f64(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Int:
      return static_cast<double>(v.i);
    case JValue::Kind::UInt:
      return static_cast<double>(v.u);
    case JValue::Kind::Float:
      return v.f;
    default:
      return Err(invalid_type(v, "f64"));
  }
}

Result<std::string> read_text(const JValue& v) {
  if (v.kind == JValue::Kind::String) return v.s;
  return Err(invalid_type(v, "a string"));
}

Result<bool> read_bool(const JValue& v) {
  if (v.kind == JValue::Kind::Bool) return v.b;
  return Err(invalid_type(v, "a boolean"));
}

Result<std::vector<int64_t>> read_i64_list(const JValue& v) {
  return read_list<int64_t>(v, read_i64);
}

Result<std::vector<std::string>> read_text_list(const JValue& v) {
  return read_list<std::string>(v, read_text);
}

Result<void> read_record(const JValue& v, const RecordShape& shape,
                         const std::function<Result<void>(size_t, const JValue&)>& field) {
  const size_t nkeys = shape.keys.size();
  if (v.kind == JValue::Kind::Object) {
    std::vector<bool> seen(nkeys, false);
    for (const auto& [k, value] : v.members) {
      size_t idx = nkeys;
      for (size_t i = 0; i < nkeys; ++i) {
        if (shape.keys[i] == k) {
          idx = i;
          break;
        }
      }
      if (idx == nkeys) continue;  // unknown keys are ignored
      // The first occurrence has already reached `field` by now, so after an error the caller must
      // not use what it filled.
      if (seen[idx]) return Err("duplicate field `" + k + "`");
      seen[idx] = true;
      VESKO_TRY(field(idx, value));
    }
    // Runs after the member loop, so a repeated key is reported ahead of a missing one. A key past
    // the end of `required` counts as optional.
    for (size_t i = 0; i < nkeys; ++i) {
      if (!seen[i] && i < shape.required.size() && shape.required[i]) {
        return Err("missing field `" + std::string(shape.keys[i]) + "`");
      }
    }
    return ok();
  }
  if (v.kind == JValue::Kind::Array) {
    const size_t len = v.items.size();
    // The array form does not consult `required`; min_array_len decides what may be left off. With
    // 3 keys and a minimum of 3, two good values are both read before the call fails with "invalid
    // length 2".
    for (size_t i = 0; i < nkeys; ++i) {
      if (i < len) {
        VESKO_TRY(field(i, v.items[i]));
      } else if (i < shape.min_array_len) {
        return Err("invalid length " + std::to_string(len) + ", expected struct " +
                   std::string(shape.name) + " with " + std::to_string(nkeys) +
                   (nkeys == 1 ? " element" : " elements"));
      }
    }
    if (len > nkeys) {
      return Err("invalid length " + std::to_string(len) + ", expected fewer elements in array");
    }
    return ok();
  }
  return Err(invalid_type(v, "struct " + std::string(shape.name)));
}

// --- Writer

void JsonWriter::before_value() {
  // The comma before this member was settled when its key was written, so the value only clears
  // the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing is tracked, so values written there one after another get no
  // separator.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value(), which must still see the parent's flag; the new level starts with
  // no comma due.
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  before_value();
  escape_into(out_, k);
  out_.push_back(':');
  // Set last, because before_value() above would have cleared it and the value would then get a
  // comma after the colon.
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::int64(int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::uint64(uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::f64(double v) {
  before_value();
  out_ += format_f64(v);
}

void JsonWriter::f32(float v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // Passed on as a float, so 0.1f is written "0.1". 1e12 stays plain and 1e13 does not; 1e-6 stays
  // plain and 1e-7 does not.
  out_ += compact_decimal(decompose(v), 13, -6);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  escape_into(out_, s);
}

// The text is appended unchecked, so it must be exactly one complete JSON value.
void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void write_json(JsonWriter& w, const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null:
      w.null();
      break;
    case JValue::Kind::Bool:
      w.boolean(v.b);
      break;
    case JValue::Kind::Int:
      w.int64(v.i);
      break;
    case JValue::Kind::UInt:
      w.uint64(v.u);
      break;
    case JValue::Kind::Float:
      w.f64(v.f);
      break;
    case JValue::Kind::String:
      w.string(v.s);
      break;
    case JValue::Kind::Array:
      w.begin_array();
      for (const JValue& item : v.items) write_json(w, item);
      w.end_array();
      break;
    case JValue::Kind::Object:
      w.begin_object();
      for (const auto& [k, item] : v.members) {
        w.key(k);
        write_json(w, item);
      }
      w.end_object();
      break;
  }
}

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  return compact_decimal(decompose(v), 16, -5);
}

}  // namespace vesko
