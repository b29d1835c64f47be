/*
 * Writes the digits first, then pads by their count.
 */
#include "commands/order_text.hpp"

#include <charconv>

namespace vesko {

std::string order_text(uint64_t position) {
  // The largest uint64_t has 20 digits, so to_chars cannot fail here.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, position).ptr;
  size_t n = static_cast<size_t>(end - digits);
  std::string out = "a";
  if (n < 6) out.append(6 - n, '0');
  out.append(digits, n);
  return out;
}

}  // namespace vesko
