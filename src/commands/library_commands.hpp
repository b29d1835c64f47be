// Command entries of the track library: search, statistics, the crate tree and
// text files.
#pragma once

#include "lib/command.hpp"

namespace vesko {

void register_library_commands(CommandTable& table);

}  // namespace vesko
