// The rank text that orders crates among their siblings and entries within a
// crate: readers sort by it as plain text.
#pragma once

#include <cstdint>
#include <string>

namespace vesko {

// "a" and the zero-based position, zero-padded to at least six digits:
// 0 -> "a000000", 41 -> "a000041", 1000000 -> "a1000000".
std::string order_text(uint64_t position);

}  // namespace vesko
