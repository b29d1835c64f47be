// What the shell reads of a URI's text: its scheme, and whether it begins with
// a given prefix. Pure text, for any thread.
#pragma once

#include <string_view>

namespace vesko::shell {

inline std::string_view uri_scheme(std::string_view uri) {
  size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view{} : uri.substr(0, colon);
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace vesko::shell
