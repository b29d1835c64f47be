/*
 * Checks compatible_keys against a table: a known key yields itself, its relative major or minor,
 * then the keys a fifth above and a fifth below, and an unknown spelling yields an empty list.
 */
#include "key/compatible_keys.hpp"

#include <gtest/gtest.h>

namespace vesko {
namespace {

TEST(CompatibleKeys, Table) {
  using Keys = std::vector<std::string>;
  // Roots use sharps, so A# reads while Bb gives nothing; case and spaces count too.
  const std::vector<std::pair<std::string, Keys>> cases = {
      {"C", {"C", "Am", "G", "F"}},
      {"Am", {"Am", "C", "Em", "Dm"}},
      {"F#", {"F#", "D#m", "C#", "B"}},
      {"A#m", {"A#m", "C#", "Fm", "D#m"}},
      {"G#", {"G#", "Fm", "D#", "C#"}},
      {"Em", {"Em", "G", "Bm", "Am"}},
      {"B", {"B", "G#m", "F#", "E"}},
      {"Bm", {"Bm", "D", "F#m", "Em"}},
      {"A#", {"A#", "Gm", "F", "D#"}},
      {"D#m", {"D#m", "F#", "A#m", "G#m"}},
      {"am", {}},
      {"Cb", {}},
      {"Db", {}},
      {"E#", {}},
      {"B#", {}},
      {"8A", {}},
      {"A minor", {}},
      {"Amm", {}},
      {"m", {}},
      {" A", {}},
      {"", {}},
      {"Bb", {}},
      {"C#mm", {}},
      {"H", {}},
      {"A#M", {}},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(compatible_keys(key), expected) << "key \"" << key << "\"";
  }
}

}  // namespace
}  // namespace vesko
