// Command entries of the library's maintenance flows: `scan_library`,
// `generate_auto_cues` and `backup_library`.
#pragma once

#include "lib/command.hpp"

namespace vesko {

void register_scan_commands(CommandTable& table);

}  // namespace vesko
