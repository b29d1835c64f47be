// The drive table: letters, labels and root directories of the volumes on this machine.
#pragma once

#include <filesystem>

#include "lib/result.hpp"

namespace vesko {

// Replaces the drive table for the rest of the process with the JSON list in the
// file: [{"letter": "E", "label": "MUSIC", "root": "/some/dir"}, ...] (a null label
// is an unreadable one). Used by the test harness's --volumes option.
Result<void> set_fixed_drive_table_from_file(const std::filesystem::path& path);

}  // namespace vesko
