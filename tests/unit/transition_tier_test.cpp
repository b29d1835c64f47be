// The tier of a transition from track A to track B.
#include "harmonize/transition_tier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vesko {
namespace {

struct TierCase {
  std::optional<double> bpm_a;
  std::optional<std::string> key_a;
  std::optional<double> bpm_b;
  std::optional<std::string> key_b;
  int tier;
};

std::string show(const TierCase& c) {
  auto b = [](const std::optional<double>& v) { return v ? std::to_string(*v) : "none"; };
  auto k = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; };
  return b(c.bpm_a) + " " + k(c.key_a) + " -> " + b(c.bpm_b) + " " + k(c.key_b);
}

TEST(TransitionTier, GradesByKeyAndRelativeTempo) {
  const std::optional<double> none;
  const std::optional<std::string> no_key;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TierCase cases[] = {
      // Relative key, quotient exactly 0.06 (inclusive).
      {100.0, "Am", 106.0, "C", 0},
      {120.0, "Am", 128.0, "C", 1},  // about 0.067
      // Keys that don't mix: the tempo alone decides.
      {120.0, "Am", 126.0, "F#", 1},
      {100.0, "Am", 112.0, "F#", 2},  // exactly 0.12
      {120.0, "Am", 134.0, "F#", 2},  // about 0.117
      {120.0, "Am", 135.0, "F#", 3},  // 0.125
      // A missing tempo on either side.
      {none, "Am", 120.0, "Em", 1},
      {120.0, "Am", none, "Dm", 1},
      {none, "Am", 120.0, "F#", 3},
      {120.0, "C", none, "F#", 3},
      // A's tempo of 0 or below gives no basis.
      {0.0, "Am", 0.0, "Am", 1},
      {0.0, "Am", 0.0, "F#", 3},
      {-120.0, no_key, -120.0, no_key, 3},
      {nan, no_key, 120.0, no_key, 3},
      {120.0, no_key, nan, no_key, 3},
      // The direction matters: the difference is relative to A.
      {100.0, no_key, 112.5, no_key, 3},
      {112.5, no_key, 100.0, no_key, 2},
      // A missing key on either side is "not compatible".
      {120.0, no_key, 120.0, "Am", 1},
      {120.0, "Am", 120.0, no_key, 1},
      {none, no_key, none, no_key, 3},
      // Texts that don't parse are compatible with nothing, not even themselves.
      {120.0, "Dbm", 120.0, "Dbm", 1},
      {none, "Dbm", none, "Dbm", 3},
      {none, "am", none, "am", 3},
      // The four compatible keys of A, and only those (no enharmonic folding).
      {none, "F#", none, "F#", 1},
      {none, "F#", none, "D#m", 1},
      {none, "F#", none, "C#", 1},
      {none, "F#", none, "B", 1},
      {none, "F#", none, "Gb", 3},
      {none, "F#", none, "F#m", 3},
      {none, "D#m", none, "F#", 1},
      {none, "C", none, "G", 1},
      {none, "G", none, "C", 1},
      {none, "C", none, "D", 3},
  };
  for (const TierCase& c : cases) {
    EXPECT_EQ(transition_tier(c.bpm_a, c.key_a, c.bpm_b, c.key_b), c.tier) << show(c);
  }
}

}  // namespace
}  // namespace vesko
