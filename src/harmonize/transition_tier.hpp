// The grade of one transition, from track A played first to track B played next:
// 0 (best) to 3 (worst), by key compatibility and tempo. Harmonic ordering and
// set-plan validation share this one definition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesko {

// Tempo is compared relative to A's BPM (so the direction matters), with the
// limits 0.06 and 0.12, both inclusive; a missing BPM, or A's at or below 0,
// gives no basis. Keys are compatible when B's text is one of compatible_keys(A's).
//
//   keys compatible, tempo within 0.06           -> 0
//   keys compatible, otherwise                   -> 1
//   keys not compatible, tempo within 0.06       -> 1
//   keys not compatible, tempo within 0.12       -> 2
//   keys not compatible, beyond 0.12 or no basis -> 3
uint8_t transition_tier(std::optional<double> bpm_a, const std::optional<std::string>& key_a,
                        std::optional<double> bpm_b, const std::optional<std::string>& key_b);

}  // namespace vesko
