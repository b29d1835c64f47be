// Which musical keys mix with a given key text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko {

// For one of the 24 canonical spellings ("C", "Am", "F#m", ...): the key itself,
// its relative key, the key a fifth up and the key a fourth up. Any other text
// gives an empty list.
std::vector<std::string> compatible_keys(std::string_view key);

}  // namespace vesko
