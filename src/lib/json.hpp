// JSON as the command protocol sees it: a parsed value that keeps each number
// literal's kind and every key as written (repeated keys included), readers
// that give the protocol's reason texts, and a streaming writer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/result.hpp"

namespace vesko {

struct JValue {
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;   // Kind::Int: an integer literal that fits i64
  uint64_t u = 0;  // Kind::UInt: an integer literal above i64's range that fits u64
  double f = 0;    // Kind::Float: a literal with a fraction or an exponent, or a larger integer
  std::string s;   // Kind::String
  std::vector<JValue> items;                            // Kind::Array
  std::vector<std::pair<std::string, JValue>> members;  // Kind::Object, in document order

  // Declared here and defaulted below, where the member types are complete:
  // clang with libstdc++ 12 refuses the implicit ones of this recursive type.
  JValue();
  JValue(const JValue&);
  JValue(JValue&&) noexcept;
  JValue& operator=(const JValue&);
  JValue& operator=(JValue&&) noexcept;
  ~JValue();

  bool is_null() const { return kind == Kind::Null; }
  // First member with this key, or nullptr.
  const JValue* find(std::string_view key) const;
};

inline JValue::JValue() = default;
inline JValue::JValue(const JValue&) = default;
inline JValue::JValue(JValue&&) noexcept = default;
inline JValue& JValue::operator=(const JValue&) = default;
inline JValue& JValue::operator=(JValue&&) noexcept = default;
inline JValue::~JValue() = default;

// Parses one JSON text (nested at most kMaxJsonDepth deep). Error: a short description
// ("recursion limit exceeded" for deeper nesting, else the parser's message).
inline constexpr int kMaxJsonDepth = 1024;
Result<JValue> parse_json(std::string_view text);

// --- Readers. Each error is the reader's reason, e.g.
// "invalid type: string \"x\", expected i64".
std::string describe_found(const JValue& v);  // null, boolean `true`, integer `5`, ...
std::string invalid_type(const JValue& found, std::string_view expected);
Result<int64_t> read_i64(const JValue& v);
Result<uint8_t> read_u8(const JValue& v);
Result<float> read_f32(const JValue& v);
Result<double> read_f64(const JValue& v);
Result<std::string> read_text(const JValue& v);
Result<bool> read_bool(const JValue& v);

// Lists: a JSON array whose every element reads as the element reader.
template <class T, class F>
Result<std::vector<T>> read_list(const JValue& v, F&& element) {
  if (v.kind != JValue::Kind::Array) return Err(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const JValue& item : v.items) {
    auto r = element(item);
    if (!r.ok()) return std::move(r).take_error();
    out.push_back(std::move(r.value()));
  }
  return out;
}

Result<std::vector<int64_t>> read_i64_list(const JValue& v);
Result<std::vector<std::string>> read_text_list(const JValue& v);

// Shape of a record as its reader sees it. `keys` are in record order, which is also
// the order of values in the array form.
struct RecordShape {
  std::string_view name;  // e.g. "Cue": expected text "struct Cue"
  std::span<const std::string_view> keys;
  std::span<const bool> required;  // per key: missing key is "missing field `k`"
  size_t min_array_len;            // values the array form must carry
};

// Reads a record given as an object or as an array of values in record order.
// Object form: members in document order; a known key seen twice gives
// "duplicate field `k`"; unknown keys are ignored; then required keys that are
// missing give "missing field `k`" (in record order). Array form: fewer than
// min_array_len values gives "invalid length n, expected struct Name with N elements",
// more values than keys "invalid length n, expected fewer elements in array".
// `field(index, value)` reads one present value (null included) and returns its reason.
Result<void> read_record(const JValue& v, const RecordShape& shape,
                         const std::function<Result<void>(size_t, const JValue&)>& field);

// --- Writer: compact JSON into a string, keys in the order written.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void int64(int64_t v);
  void uint64(uint64_t v);
  // Shortest text that reads back to the same double; whole values keep ".0"
  // ("128.0"); magnitudes from 1e16 and below 1e-5 in exponent form ("1e16",
  // "1.5e-7"); non-finite values are null.
  void f64(double v);
  // Shortest text that reads back to the same float, in the same forms (exponent
  // form from 1e13 and below 1e-6); non-finite values are null.
  void f32(float v);
  // Escapes '"', '\\' and control characters; invalid UTF-8 becomes U+FFFD.
  void string(std::string_view s);
  // Appends an already written JSON value.
  void raw(std::string_view json);
  std::string& out() { return out_; }

 private:
  void before_value();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Result writing used by command wrappers: overloads for the value kinds, found by
// overload resolution. Records define `void write_json(JsonWriter&, const Rec&)`.
inline void write_json(JsonWriter& w, int64_t v) {
  w.int64(v);
}
inline void write_json(JsonWriter& w, uint64_t v) {
  w.uint64(v);
}
// Other integer widths (int, uint32_t, uint8_t, ...) write as integers, never as bool.
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, int64_t> &&
         !std::same_as<T, uint64_t>) void write_json(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.int64(static_cast<int64_t>(v));
  } else {
    w.uint64(static_cast<uint64_t>(v));
  }
}
inline void write_json(JsonWriter& w, bool v) {
  w.boolean(v);
}
inline void write_json(JsonWriter& w, double v) {
  w.f64(v);
}
inline void write_json(JsonWriter& w, float v) {
  w.f32(v);
}
inline void write_json(JsonWriter& w, const std::string& v) {
  w.string(v);
}
inline void write_json(JsonWriter& w, std::string_view v) {
  w.string(v);
}
// Without this a string literal would convert to bool.
inline void write_json(JsonWriter& w, const char* v) {
  w.string(v);
}
inline void write_json(JsonWriter& w, std::nullptr_t) {
  w.null();
}
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

// A parsed value written back: integer literals stay integers, floats use f64's form,
// object members keep their order (repeats included).
void write_json(JsonWriter& w, const JValue& v);

// f64 text as the writer gives it (e.g. "128.0", "0.1"), or "null".
std::string format_f64(double v);

}  // namespace vesko
