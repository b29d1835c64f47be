/*
 * JSON has no NaN or infinity, so those share an absent tempo's null.
 */
#include "export/bpm_field.hpp"

#include <cmath>

namespace vesko {

void write_bpm_field(JsonWriter& w, std::optional<double> bpm) {
  w.key("bpm");
  if (bpm && std::isfinite(*bpm)) {
    w.f64(*bpm);
  } else {
    w.null();
  }
}

}  // namespace vesko
