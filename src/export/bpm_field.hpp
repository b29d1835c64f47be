// The "bpm" key of a result object, shared by every record that carries a tempo.
#pragma once

#include <optional>

#include "lib/json.hpp"

namespace vesko {

// Writes the key "bpm" and its value: a finite tempo in the shortest form that
// reads back to the same double (128 as 128.0); none or a non-finite value as null.
void write_bpm_field(JsonWriter& w, std::optional<double> bpm);

}  // namespace vesko
