// Whole text files read and written for the page (collection XML and the like).
// Paths are used as given; a relative one is taken from the current directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "lib/result.hpp"

namespace vesko {

// The file's whole contents, byte for byte, when they are valid UTF-8 (a
// byte-order mark and carriage returns stay). Only a regular file is opened,
// so a FIFO or a device can't block the caller or fill its memory.
Result<std::string> read_text_file(const std::string& path);

// Replaces the file (or creates it) with `contents`: written to a new file
// beside it, flushed, and renamed over it, so a failure leaves the old file
// whole. Only a regular file or a free name is a target, and never the live
// library `live_database` or its -wal and -shm files, by any path or link.
Result<void> write_text_file(const std::string& path, const std::string& contents,
                             const std::string& live_database = "");

// The system's text for an error number: "{message} (os error {n})".
std::string os_error_text(int error_number);

// 0 when the existing file `st` (at `path`) may be written by this process's
// user, else the error number an open for writing would give: the system's own
// check, and a file that no one may write (mode 0444) is refused even for root,
// who the system would let through, as it is the user's mark of a file to keep.
int write_refusal(const std::string& path, const struct stat& st);

}  // namespace vesko
