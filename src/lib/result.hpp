// Result of a command body or any fallible step: a value or an error text.
// Error texts are part of the page's contract, so they travel unchanged.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesko {

struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  Err take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Err e) : err_(std::move(e.text)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return err_; }
  Err take_error() && { return Err(std::move(err_)); }

 private:
  std::string err_;
  bool ok_ = true;
};

inline Result<void> ok() {
  return {};
}

}  // namespace vesko

// Propagate an error from a Result-returning expression.
#define VESKO_TRY(expr)                                                \
  do {                                                                 \
    auto&& vesko_try_r_ = (expr);                                      \
    if (!vesko_try_r_.ok()) return ::vesko::Err(vesko_try_r_.error()); \
  } while (0)
