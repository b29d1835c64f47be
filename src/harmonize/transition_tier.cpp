/*
 * Grades one transition with two separate tests, key membership and relative tempo change, then
 * folds both results into one number.
 */
#include "harmonize/transition_tier.hpp"

#include <cmath>

#include "key/compatible_keys.hpp"

namespace vesko {

uint8_t transition_tier(std::optional<double> bpm_a, const std::optional<std::string>& key_a,
                        std::optional<double> bpm_b, const std::optional<std::string>& key_b) {
  bool keys_compatible = false;
  if (key_a && key_b) {
    for (const std::string& k : compatible_keys(*key_a)) {
      if (k == *key_b) {
        keys_compatible = true;
        break;
      }
    }
  }
  // NaN compares false everywhere, so it lands on "no basis" / "beyond".
  const bool comparable = bpm_a && bpm_b && *bpm_a > 0.0;
  // Division by A's tempo makes the two directions differ: 100 to 106 gives 0.06, but 106 to 100
  // gives about 0.057.
  const double diff = comparable ? std::fabs(*bpm_b - *bpm_a) / *bpm_a : 0.0;
  const bool within_6 = comparable && diff <= 0.06;
  const bool within_12 = comparable && diff <= 0.12;

  if (keys_compatible) return within_6 ? 0 : 1;
  if (within_6) return 1;
  if (within_12) return 2;
  return 3;
}

}  // namespace vesko
