// Strict UTF-8 validation, as the library's text columns and files need it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesko {

// No overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid_utf8(std::string_view s);

// Unicode white space, as the search and smart-crate texts split and trim it.
bool is_unicode_white_space(char32_t c);

// The character starting at `i` and its length; a byte that starts no valid
// sequence reads as U+FFFD (never white space) of length 1.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len);

}  // namespace vesko
