// Strict UTF-8 validation, as the library's text columns and files need it.
#pragma once

#include <string_view>

namespace vesko {

// No overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid_utf8(std::string_view s);

}  // namespace vesko
