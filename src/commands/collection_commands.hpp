// Command entries of the collection exchange: `import_collection` and
// `export_collection`.
#pragma once

#include "lib/command.hpp"

namespace vesko {

void register_collection_commands(CommandTable& table);

}  // namespace vesko
