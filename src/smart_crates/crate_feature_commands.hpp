// Command entries of smart crates, harmonic and energy-arc ordering and
// similar tracks.
#pragma once

#include "lib/command.hpp"

namespace vesko {

void register_crate_feature_commands(CommandTable& table);

}  // namespace vesko
