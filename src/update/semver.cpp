/*
 * Parses version texts and orders them. parse_semver checks each part strictly, and compare leans
 * on that: it sorts numeric identifiers as texts, which holds only because the parser refused
 * leading zeros.
 */
#include "update/semver.hpp"

#include <charconv>

namespace vesko::update {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric part: digits without a leading zero, fitting 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  // "0" passes and "01" does not; 18446744073709551616, one past the 64-bit range, makes
  // from_chars report an error.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2" and the callers' checks can refuse it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// The build part is cut off first, since it may contain a dash: "1.2.3-rc.1+b-7" splits into build
// "b-7", pre-release "rc.1" and core "1.2.3".
std::optional<SemVer> parse_semver(std::string_view text) {
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  if (dash != std::string_view::npos) {
    for (std::string_view id : split(pre, '.')) {
      if (!identifier_chars(id) || (all_digits(id) && !number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, 1.2.0 sorts after 1.2.0-rc.1, and two releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() ? (b.pre.empty() ? 0 : 1) : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    if (xn && yn) {
      // Without leading zeros the longer number is the larger: "9" sorts before "10" by length,
      // where plain text order would reverse them.
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : x.compare(y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      c = x.compare(y);
    }
    if (c) return c < 0 ? -1 : 1;
  }
  // When the shared identifiers are equal the shorter list sorts first: "rc" before "rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace vesko::update
