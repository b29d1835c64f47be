// Readers, record reading and the writer of the command protocol's JSON.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "lib/json.hpp"

namespace vesko {
namespace {

// Parses text that the test expects to be valid. A refusal is recorded as a failure and a default
// JValue is returned, so the calling test carries on instead of stopping here.
JValue parse(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r.value()) : JValue{};
}

// One reader case: the JSON text, and either the accepted value's rendering or
// the exact refusal.
struct ReaderCase {
  const char* json;
  bool accepted;
  const char* expect;  // accepted: value as text; refused: the reason
};

// Values are compared as text through `show`, so one table type serves all the readers. ASSERT
// leaves only this function: a failing row skips the rest of its own table, but a test that calls
// run_cases twice still runs the second table.
template <class T, class F>
void run_cases(const std::vector<ReaderCase>& cases, F reader, std::string (*show)(T)) {
  for (const auto& c : cases) {
    JValue v = parse(c.json);
    auto r = reader(v);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << c.json << " refused: " << r.error();
      EXPECT_EQ(show(r.value()), c.expect) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json << " accepted";
      EXPECT_EQ(r.error(), c.expect) << c.json;
    }
  }
}

std::string show_i64(int64_t v) {
  return std::to_string(v);
}
std::string show_u8(uint8_t v) {
  return std::to_string(v);
}
// Nine significant digits tell any two floats apart, so a neighbouring float can't pass for the
// expected one. That is why 0.1 shows as 0.100000001.
std::string show_f32(float v) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}
// Seventeen digits do for a double what nine do for a float.
std::string show_f64(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
std::string show_text(std::string v) {
  return v;
}
std::string show_bool(bool v) {
  return v ? "true" : "false";
}

// The wording shows how the literal was stored. 9223372036854775808 still fits an unsigned 64-bit
// integer, so its value is refused; 18446744073709551616 fits neither integer type, becomes
// floating point and is refused by type. A whole number written with a point or exponent, such as
// 1.0 or 1e3, is refused too, while "-0" counts as the integer 0.
TEST(ProtocolReaders, I64) {
  run_cases<int64_t>(
      {
          {"0", true, "0"},
          {"-0", true, "0"},
          {"9223372036854775807", true, "9223372036854775807"},
          {"-9223372036854775808", true, "-9223372036854775808"},
          {"9223372036854775808", false,
           "invalid value: integer `9223372036854775808`, expected i64"},
          {"18446744073709551615", false,
           "invalid value: integer `18446744073709551615`, expected i64"},
          {"18446744073709551616", false,
           "invalid type: floating point `18446744073709552000.0`, expected i64"},
          {"-9223372036854775809", false,
           "invalid type: floating point `-9223372036854776000.0`, expected i64"},
          {"1.0", false, "invalid type: floating point `1.0`, expected i64"},
          {"12.0", false, "invalid type: floating point `12.0`, expected i64"},
          {"1e3", false, "invalid type: floating point `1000.0`, expected i64"},
          {"215000.0", false, "invalid type: floating point `215000.0`, expected i64"},
          {"1.5", false, "invalid type: floating point `1.5`, expected i64"},
          {"1e-7", false, "invalid type: floating point `0.0000001`, expected i64"},
          {"-0.0", false, "invalid type: floating point `-0.0`, expected i64"},
          {"\"5\"", false, "invalid type: string \"5\", expected i64"},
          {"null", false, "invalid type: null, expected i64"},
          {"true", false, "invalid type: boolean `true`, expected i64"},
          {"false", false, "invalid type: boolean `false`, expected i64"},
          {"[1]", false, "invalid type: sequence, expected i64"},
          {"{\"a\":1}", false, "invalid type: map, expected i64"},
      },
      read_i64, show_i64);
}

// Integers outside 0 to 255 are refused and never wrapped: 256 must not become 0, nor -1 become
// 255.
TEST(ProtocolReaders, U8) {
  run_cases<uint8_t>(
      {
          {"0", true, "0"},
          {"2", true, "2"},
          {"255", true, "255"},
          {"256", false, "invalid value: integer `256`, expected u8"},
          {"-1", false, "invalid value: integer `-1`, expected u8"},
          {"18446744073709551615", false,
           "invalid value: integer `18446744073709551615`, expected u8"},
          {"1.5", false, "invalid type: floating point `1.5`, expected u8"},
          {"1.0", false, "invalid type: floating point `1.0`, expected u8"},
          {"\"1\"", false, "invalid type: string \"1\", expected u8"},
          {"null", false, "invalid type: null, expected u8"},
      },
      read_u8, show_u8);
}

// Numbers too large for a float become infinity instead of being refused, and 1e-50 becomes 0.
// 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216.
TEST(ProtocolReaders, F32) {
  run_cases<float>(
      {
          {"1", true, "1"},
          {"0.1", true, "0.100000001"},
          {"-2.5e-3", true, "-0.00249999994"},
          // Integers round straight to the nearest float.
          {"16777217", true, "16777216"},
          {"9223372036854775807", true, "9.22337204e+18"},
          {"18446744073709551615", true, "1.84467441e+19"},
          {"3.4028235e38", true, "3.40282347e+38"},
          // Just below the halfway point to 2^128 still rounds to the largest float.
          {"3.4028235677973362e38", true, "3.40282347e+38"},
          {"3.4028235677973366e38", true, "inf"},
          {"1e39", true, "inf"},
          {"-1e300", true, "-inf"},
          {"1e-50", true, "0"},
          {"\"1\"", false, "invalid type: string \"1\", expected f32"},
          {"null", false, "invalid type: null, expected f32"},
          {"[]", false, "invalid type: sequence, expected f32"},
      },
      read_f32, show_f32);
}

// Integer literals are accepted here, including 9223372036854775808, which is too large for a
// signed 64-bit integer. Strings holding a number are not converted.
TEST(ProtocolReaders, F64) {
  run_cases<double>(
      {
          {"128", true, "128"},
          {"-7", true, "-7"},
          {"0.1", true, "0.10000000000000001"},
          {"1e3", true, "1000"},
          {"9223372036854775808", true, "9.2233720368547758e+18"},
          {"1.7976931348623157e308", true, "1.7976931348623157e+308"},
          {"\"1.5\"", false, "invalid type: string \"1.5\", expected f64"},
          {"null", false, "invalid type: null, expected f64"},
          {"false", false, "invalid type: boolean `false`, expected f64"},
          {"{}", false, "invalid type: map, expected f64"},
      },
      read_f64, show_f64);
}

TEST(ProtocolReaders, TextAndBool) {
  run_cases<std::string>(
      {
          {"\"\"", true, ""},
          {"\"  x \"", true, "  x "},
          {"\"caf\\u00e9\"", true, "caf\xc3\xa9"},
          {"null", false, "invalid type: null, expected a string"},
          {"5", false, "invalid type: integer `5`, expected a string"},
          {"[\"x\"]", false, "invalid type: sequence, expected a string"},
      },
      read_text, show_text);
  run_cases<bool>(
      {
          {"true", true, "true"},
          {"false", true, "false"},
          {"0", false, "invalid type: integer `0`, expected a boolean"},
          {"null", false, "invalid type: null, expected a boolean"},
      },
      read_bool, show_bool);
}

TEST(ProtocolReaders, FoundStringsAreQuotedWithEscapes) {
  EXPECT_EQ(describe_found(parse(R"("a\"b\\c\nd\te\u0001")")), R"(string "a\"b\\c\nd\te\u{1}")");
  EXPECT_EQ(describe_found(parse(R"("é🎵")")), "string \"é🎵\"");
  EXPECT_EQ(describe_found(parse("1e300")), "floating point `1" + std::string(300, '0') + ".0`");
}

// In [1,"x",2.5] both later elements are bad for an i64, and the error is the one for "x". The
// message is the element reader's own, without a position. Null is not taken as an empty list.
TEST(ProtocolReaders, ListReadsEveryElementAndReportsTheFirstRefusal) {
  auto ok = read_list<int64_t>(parse("[1,2,3]"), read_i64);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(read_list<int64_t>(parse("[]"), read_i64).ok());
  auto bad = read_list<int64_t>(parse("[1,\"x\",2.5]"), read_i64);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected i64");
  auto not_list = read_list<int64_t>(parse("null"), read_i64);
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error(), "invalid type: null, expected a sequence");
}

// --- Records

struct Grid {
  int64_t at_ms = 0;
  double bpm = 0;
  int64_t beat = 0;
};

// The position of a key in this table is the index that read_record hands to the callback.
// Reordering the keys means reordering kGridRequired and the switch in read_grid with them.
constexpr std::string_view kGridKeys[] = {"atMs", "bpm", "beat"};
constexpr bool kGridRequired[] = {true, true, true};
// The last number is the fewest elements the array form may have. Here it equals the number of
// keys, so [120,128] is refused.
const RecordShape kGridShape{"Grid", kGridKeys, kGridRequired, 3};

// read_record finds the fields and checks the shape, and the callback converts each one and stores
// it in `g`. A conversion error passes through read_record to the caller unchanged.
Result<Grid> read_grid(const JValue& v) {
  Grid g;
  auto r = read_record(v, kGridShape, [&](size_t i, const JValue& f) -> Result<void> {
    switch (i) {
      case 0: {
        auto x = read_i64(f);
        if (!x) return std::move(x).take_error();
        g.at_ms = *x;
        return ok();
      }
      case 1: {
        auto x = read_f64(f);
        if (!x) return std::move(x).take_error();
        g.bpm = *x;
        return ok();
      }
      // Index 2, `beat`, is the only one left for this branch; a fourth key would land here too
      // unless it got its own case.
      default: {
        auto x = read_i64(f);
        if (!x) return std::move(x).take_error();
        g.beat = *x;
        return ok();
      }
    }
  });
  // By now `g` may be partly filled, so it is returned only when the whole record was read.
  if (!r.ok()) return std::move(r).take_error();
  return g;
}

// A record with an optional key and trailing values the array form may leave off.
constexpr std::string_view kNodeKeys[] = {"name", "kind", "label", "count"};
// These flags govern the object form, where `label` and `count` may be absent. The array form goes
// by the 2 in kNodeShape, so ["a","list"] is complete and ["a"] is not.
constexpr bool kNodeRequired[] = {true, true, false, false};
const RecordShape kNodeShape{"Node", kNodeKeys, kNodeRequired, 2};

constexpr std::string_view kRefKeys[] = {"rekordboxId"};
constexpr bool kRefRequired[] = {true};
const RecordShape kRefShape{"PlaylistTrackRef", kRefKeys, kRefRequired, 1};

// Accepts every field, so an error can come only from the record's shape.
Result<void> any_field(size_t, const JValue&) {
  return ok();
}

// An unknown key such as `extra` is skipped, but a repeated known key is refused instead of the
// last one winning. Gaps are reported in key order: {"atMs":120} lacks two keys and names `bpm`.
// In the array form elements are read before a surplus is noticed, so [120.5,128,1,0] reports the
// bad first element and not the length.
TEST(ProtocolRecords, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* error;  // null: accepted as atMs 120, bpm 128.0, beat 1
  } cases[] = {
      {R"({"atMs":120,"bpm":128,"beat":1})", nullptr},
      {R"({"beat":1,"bpm":128.0,"atMs":120,"extra":[1,{"x":null}]})", nullptr},
      {R"([120,128,1])", nullptr},
      {R"({"atMs":120,"bpm":128,"atMs":121,"beat":1})", "duplicate field `atMs`"},
      {R"({"bpm":128,"beat":1})", "missing field `atMs`"},
      {R"({"atMs":120})", "missing field `bpm`"},
      // Members are read in document order, so a bad value before a gap wins.
      {R"({"beat":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"atMs":null,"bpm":1,"beat":1})", "invalid type: null, expected i64"},
      {R"([120,128])", "invalid length 2, expected struct Grid with 3 elements"},
      {R"([])", "invalid length 0, expected struct Grid with 3 elements"},
      {R"([120,128,1,0])", "invalid length 4, expected fewer elements in array"},
      {R"([120.5,128,1,0])", "invalid type: floating point `120.5`, expected i64"},
      {R"("x")", "invalid type: string \"x\", expected struct Grid"},
      {R"(null)", "invalid type: null, expected struct Grid"},
      {R"(7)", "invalid type: integer `7`, expected struct Grid"},
  };
  for (const auto& c : cases) {
    auto r = read_grid(parse(c.json));
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      // Each accepted form has to give this same record, whether the input was an object, a
      // reordered object or an array.
      EXPECT_EQ(r->at_ms, 120);
      EXPECT_EQ(r->bpm, 128.0);
      EXPECT_EQ(r->beat, 1);
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// `fields_read` pins down how far reading gets before a refusal. Five elements for the four keys
// of Node give four callbacks and then the length error, so a callback may have stored values from
// a record that is refused in the end. An explicit null is still handed over, which is why
// ["a","list",null,3] counts four.
TEST(ProtocolRecords, ShortArraysAndOptionalKeys) {
  struct Case {
    const RecordShape* shape;
    const char* json;
    const char* error;
    size_t fields_read;
  } cases[] = {
      {&kNodeShape, R"(["a","list"])", nullptr, 2},
      {&kNodeShape, R"(["a","list",null,3])", nullptr, 4},
      {&kNodeShape, R"(["a"])", "invalid length 1, expected struct Node with 4 elements", 1},
      {&kNodeShape, R"(["a","b",null,3,4])", "invalid length 5, expected fewer elements in array",
       4},
      {&kNodeShape, R"({"kind":"list","name":"a"})", nullptr, 2},
      {&kRefShape, R"([])", "invalid length 0, expected struct PlaylistTrackRef with 1 element", 0},
      {&kRefShape, R"(["x"])", nullptr, 1},
  };
  for (const auto& c : cases) {
    size_t read = 0;
    auto r = read_record(parse(c.json), *c.shape, [&](size_t, const JValue&) -> Result<void> {
      ++read;
      return ok();
    });
    // Checked for refused records as well, before the branch below looks at the error.
    EXPECT_EQ(read, c.fields_read) << c.json;
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  EXPECT_EQ(read_record(parse("{}"), kRefShape, any_field).error(), "missing field `rekordboxId`");
}

// --- Parser

TEST(ProtocolParse, KeepsLiteralKindsAndRepeatedKeys) {
  // Members form a list in document order, not a map, so both `a` entries survive. read_record
  // needs this to notice a duplicate field.
  JValue v = parse(R"({"a":1,"b":-1,"a":2.0,"c":18446744073709551615,"d":1e2,"e":"x"})");
  ASSERT_EQ(v.kind, JValue::Kind::Object);
  ASSERT_EQ(v.members.size(), 6u);
  EXPECT_EQ(v.members[0].first, "a");
  EXPECT_EQ(v.members[0].second.kind, JValue::Kind::Int);
  EXPECT_EQ(v.members[2].first, "a");
  EXPECT_EQ(v.members[2].second.kind, JValue::Kind::Float);
  // 18446744073709551615 is 2^64 - 1, too large for a signed integer, and has to keep its exact
  // value in `u` instead of being rounded to a double.
  EXPECT_EQ(v.members[3].second.kind, JValue::Kind::UInt);
  EXPECT_EQ(v.members[3].second.u, UINT64_MAX);
  EXPECT_EQ(v.members[4].second.kind, JValue::Kind::Float);
  // With a repeated key, find returns the first one: 1 here, not 2.0.
  EXPECT_EQ(v.find("a")->i, 1);
  EXPECT_EQ(v.find("zz"), nullptr);
}

TEST(ProtocolParse, RefusesBadTextAndDeepNesting) {
  for (const char* bad :
       {"", "{", "[1,]", "{\"a\" 1}", "nul", "1e400", "\"\xff\"", "[1] x", "\"\\ud800\""}) {
    EXPECT_FALSE(parse_json(bad).ok()) << bad;
  }
  // The limit itself is allowed: kMaxJsonDepth nested arrays parse, and one more pair of brackets
  // is refused.
  std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(deep_ok).ok());
  std::string too_deep = "[" + deep_ok + "]";
  auto r = parse_json(too_deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded");
  // Far deeper nesting is refused the same way, without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1 << 20, '[')).ok());
}

// --- Writer

TEST(ProtocolWriter, F64Forms) {
  // A finite value is written with a point or an exponent, so it reads back as a Float and not as
  // an integer: 128 becomes 128.0. Plain digits last up to 1e15 and the exponent form is expected
  // from 1e16; on the small side 1e-5 is still plain. JSON has no infinity or NaN, so these become
  // null.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {128.0, "128.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {215000.0, "215000.0"},
      {1000000.0, "1000000.0"},
      {123456.789, "123456.789"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
      {NAN, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(ProtocolWriter, F64AndF32ReadBackExactly) {
  // The fixed seed gives the same bit patterns in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    // Copying random bits, not scaling a random number, spreads the samples over the whole range
    // of exponents, including very small values. memcpy is the defined way to reinterpret the
    // bits.
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN are written as null, which has no number to read back.
    if (!std::isfinite(d)) continue;
    std::string t = format_f64(d);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
    JValue v = parse(t);  // also valid JSON
    EXPECT_EQ(v.kind, JValue::Kind::Float) << t;

    // The low 32 bits of the same sample serve as a float, which may be infinite or NaN even
    // though the double was finite, so it gets its own check.
    uint32_t fbits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string out;
    JsonWriter w(out);
    w.f32(f);
    // strtof rounds the text once, straight to a float. Going through a double would round twice
    // and could end on a neighbouring float.
    EXPECT_EQ(std::strtof(out.c_str(), nullptr), f) << out;
    EXPECT_EQ(parse(out).kind, JValue::Kind::Float) << out;
  }
}

// Digits are chosen for float precision: 0.1f gives 0.1, not the longer digits it has when widened
// to a double. The exponent form also starts earlier than for f64, at 1e13 instead of 1e16.
TEST(ProtocolWriter, F32Forms) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},      {0.5f, "0.5"},          {0.1f, "0.1"},       {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},    {1.5e-6f, "0.0000015"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
      {INFINITY, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.f32(c.v);
    EXPECT_EQ(out, c.text);
  }
}

// Only quotes, backslashes and control characters below 0x20 are escaped; the slash, 0x7f and
// valid UTF-8 go out unchanged. The control character case passes its length of 4, since a plain
// literal would end at the leading zero byte.
TEST(ProtocolWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xb5 \xe2\x80\xa8",
       "\"caf\xc3\xa9 \xf0\x9f\x8e\xb5 \xe2\x80\xa8\""},
      // Invalid UTF-8: each maximal bad subpart becomes one U+FFFD.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xe2\x82x", "\"\xef\xbf\xbdx\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  // \xe2\x82 is the proper start of a three-byte character, so the pair becomes one U+FFFD. In
  // \xed\xa0\x80, a surrogate, no valid character starts with the first two bytes, so each byte is
  // replaced on its own and gives three.
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.string(c.in);
    EXPECT_EQ(out, c.out);
    // The parser refuses raw invalid UTF-8, so this also shows that the replacement leaves nothing
    // it would reject.
    EXPECT_TRUE(parse_json(out).ok()) << out;
  }
}

// A cue-like record: every key written, absent values as null.
struct Cue {
  std::string kind;
  // Slot 0 is a real value, so absence needs the optional: 0 is written as 0 and an empty optional
  // as null.
  std::optional<int64_t> slot;
  double position_ms = 0;
  std::optional<double> length_ms;
  std::optional<std::string> color;
  std::optional<std::string> label;
};
// Each key must be followed by exactly one value, and the order of calls is the order in the text,
// which the golden strings compare. This overload shares a namespace with Cue so that
// argument-dependent lookup finds it when the list overload writes its elements.
void write_json(JsonWriter& w, const Cue& c) {
  w.begin_object();
  w.key("kind");
  write_json(w, c.kind);
  w.key("slot");
  write_json(w, c.slot);
  w.key("positionMs");
  write_json(w, c.position_ms);
  w.key("lengthMs");
  write_json(w, c.length_ms);
  w.key("color");
  write_json(w, c.color);
  w.key("label");
  write_json(w, c.label);
  w.end_object();
}

TEST(ProtocolWriter, GoldenRecordTexts) {
  std::string out;
  JsonWriter w(out);
  // The position is given as the integer 1500 but stored as a double, so it comes out as 1500.0.
  write_json(w, Cue{"memory", std::nullopt, 1500, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(
      out,
      R"({"kind":"memory","slot":null,"positionMs":1500.0,"lengthMs":null,"color":null,"label":null})");

  // Writers append to `out`, so it is emptied before the next document.
  out.clear();
  // The second cue has a length that is present but NaN, and it is written as null just like a
  // missing one, so a reader can't tell the two apart. An empty label stays "" and is not turned
  // into null.
  JsonWriter w2(out);
  std::vector<Cue> cues{{"hot", 0, 0.5, 4000.0, "#FF0000", "Drop \"1\""},
                        {"loop", 3, 120.0, NAN, std::nullopt, ""}};
  write_json(w2, cues);
  EXPECT_EQ(
      out,
      R"([{"kind":"hot","slot":0,"positionMs":0.5,"lengthMs":4000.0,"color":"#FF0000","label":"Drop \"1\""},)"
      R"({"kind":"loop","slot":3,"positionMs":120.0,"lengthMs":null,"color":null,"label":""}])");

  out.clear();
  JsonWriter w3(out);
  // Empty containers are the delicate case for commas: nothing goes inside [] or {}, yet the key
  // after the empty array still needs one before it.
  w3.begin_object();
  w3.key("rows");
  w3.begin_array();
  w3.end_array();
  w3.key("n");
  write_json(w3, 3);
  w3.key("ok");
  write_json(w3, true);
  w3.key("s");
  // A literal decays to a character pointer, which C++ converts to bool sooner than to a string
  // class. Without an overload for literals this would write true.
  write_json(w3, "lit");
  w3.key("nested");
  w3.begin_object();
  w3.end_object();
  w3.end_object();
  EXPECT_EQ(out, R"({"rows":[],"n":3,"ok":true,"s":"lit","nested":{}})");
}

// The kind and value survive, not the spelling: 1e3 returns as 1000.0, still a Float. Both `id`
// members are written, in their original order.
TEST(ProtocolWriter, ParsedValueWritesBackInItsOwnForm) {
  const char* text = R"({"id":[1,-2,18446744073709551615,1.0,1e3,"x",null,true],"id":{}})";
  std::string out;
  JsonWriter w(out);
  write_json(w, parse(text));
  EXPECT_EQ(out, R"({"id":[1,-2,18446744073709551615,1.0,1000.0,"x",null,true],"id":{}})");
}

}  // namespace
}  // namespace vesko
