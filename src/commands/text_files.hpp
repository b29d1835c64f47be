// Whole text files read and written for the page (collection XML and the like).
// Paths are used as given; a relative one is taken from the current directory.
#pragma once

#include <string>

#include "lib/result.hpp"

namespace vesko {

// The file's whole contents, byte for byte, when they are valid UTF-8 (a
// byte-order mark and carriage returns stay). Only a regular file is opened,
// so a FIFO or a device can't block the caller or fill its memory.
Result<std::string> read_text_file(const std::string& path);

// Creates the file or cuts it to nothing, then writes `contents` whole.
Result<void> write_text_file(const std::string& path, const std::string& contents);

// The system's text for an error number: "{message} (os error {n})".
std::string os_error_text(int error_number);

}  // namespace vesko
