// Records described once: each key in record order with the member it reads or
// writes. A record's `write_json` and its reader are generated from the one
// description, so key order, number forms and reason texts cannot drift apart:
//
//   constexpr auto kGrid = describe<Grid>({"Grid", 3}, must("atMs", &Grid::at_ms),
//                                         must("bpm", &Grid::bpm), must("beat", &Grid::beat));
//   void write_json(JsonWriter& w, const Grid& g) { write_record(w, g, kGrid); }
//   Result<Grid> read_grid(const JValue& v) { return read_described(v, kGrid); }
//
// A value is written by its member's write_json (null for an absent optional or
// a non-finite number). Reading follows read_record: object or array form, a
// known key given twice refused, unknown keys ignored, missing required keys
// named. A member is read by the reader given with its key, else by its type:
// an optional member takes null as none, a list reads each element, a record
// member needs its reader given.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The readers a member type has by itself.
template <class M>
Result<M> read_by_type(const JValue& v) {
  if constexpr (std::is_same_v<M, int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<M, uint8_t>) {
    return read_u8(v);
  } else if constexpr (std::is_same_v<M, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<M, float>) {
    return read_f32(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return read_text(v);
  } else {
    static_assert(is_vector<M>::value, "give this member its reader");
    return read_list<typename M::value_type>(v, read_by_type<typename M::value_type>);
  }
}

struct NoReader {};

// Reads one present value into a member of type M with `reader` (or by type).
template <class M, class R>
Result<void> read_member(M& out, const JValue& v, const R& reader) {
  if constexpr (is_optional<M>::value) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    // A fault fails the whole record, so a half-read member is never kept.
    return read_member(out.emplace(), v, reader);
  } else {
    if constexpr (std::is_same_v<R, NoReader>) {
      auto r = read_by_type<M>(v);
      if (!r.ok()) return std::move(r).take_error();
      out = std::move(r.value());
    } else if constexpr (std::is_invocable_r_v<Result<M>, const R&, const JValue&>) {
      auto r = reader(v);
      if (!r.ok()) return std::move(r).take_error();
      out = std::move(r.value());
    } else {
      // A list whose elements the reader reads.
      auto r = read_list<typename M::value_type>(v, reader);
      if (!r.ok()) return std::move(r).take_error();
      out = std::move(r.value());
    }
    return ok();
  }
}

}  // namespace record_detail

// One key of a record: its name, the member, whether reading requires it, and
// the member's reader where its type has none.
template <class T, class M, class R = record_detail::NoReader>
struct Key {
  using record = T;
  std::string_view name;
  M T::*member;
  bool required;
  R reader;

  void write(JsonWriter& w, const T& v) const {
    w.key(name);
    write_json(w, v.*member);
  }
  Result<void> read(T& v, const JValue& value) const {
    return record_detail::read_member(v.*member, value, reader);
  }
};

// A key of a record that is only written.
template <class T, class M>
constexpr Key<T, M> key(std::string_view name, M T::*member) {
  return {name, member, false, {}};
}
// A key reading requires, and one reading may find missing (the member keeps
// its default); `reader` where the member's type has none.
template <class T, class M, class R = record_detail::NoReader>
constexpr Key<T, M, R> must(std::string_view name, M T::*member, R reader = {}) {
  return {name, member, true, reader};
}
template <class T, class M, class R = record_detail::NoReader>
constexpr Key<T, M, R> may(std::string_view name, M T::*member, R reader = {}) {
  return {name, member, false, reader};
}

template <class T, class... K>
struct Description {
  std::string_view name;  // "struct {name}" in a reader's texts
  size_t min_array_len;   // values the array form must carry
  std::tuple<K...> keys;
  std::array<std::string_view, sizeof...(K)> key_names;
  std::array<bool, sizeof...(K)> key_required;

  RecordShape shape() const { return {name, key_names, key_required, min_array_len}; }
};

// How a record that is read names itself in the reader's texts, and how many
// values its array form must carry.
struct ReadForm {
  std::string_view name;
  size_t min_array_len;
};

template <class T, class... K>
constexpr Description<T, K...> describe(ReadForm form, K... keys) {
  return {
      form.name, form.min_array_len, std::tuple<K...>{keys...}, {keys.name...}, {keys.required...}};
}
// A record that is only written.
template <class T, class... K>
constexpr Description<T, K...> describe(K... keys) {
  return describe<T>(ReadForm{}, keys...);
}

template <class T, class... K>
void write_record(JsonWriter& w, const T& v, const Description<T, K...>& d) {
  w.begin_object();
  std::apply([&](const auto&... k) { (k.write(w, v), ...); }, d.keys);
  w.end_object();
}

// Reads the value of key `i` (in record order) into its member of `out`.
template <size_t I = 0, class T, class... K>
Result<void> read_key(const Description<T, K...>& d, size_t i, T& out, const JValue& value) {
  if constexpr (I < sizeof...(K)) {
    if (i == I) return std::get<I>(d.keys).read(out, value);
    return read_key<I + 1>(d, i, out, value);
  } else {
    return ok();
  }
}

// Reads into `out`, which holds the defaults of keys that are not given.
template <class T, class... K>
Result<void> read_record_into(const JValue& v, const Description<T, K...>& d, T& out) {
  return read_record(v, d.shape(), [&](size_t i, const JValue& f) -> Result<void> {
    return read_key(d, i, out, f);
  });
}

template <class T, class... K>
Result<T> read_described(const JValue& v, const Description<T, K...>& d) {
  T out{};
  VESKO_TRY(read_record_into(v, d, out));
  return out;
}

}  // namespace vesko
