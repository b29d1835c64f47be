/*
 * Turns a key text into a pitch class from 0 to 11, moves it by fixed numbers of semitones and
 * spells the results back out with sharps.
 */
#include "key/compatible_keys.hpp"

#include <array>

namespace vesko {

namespace {

constexpr std::array<std::string_view, 12> kNoteNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                         "F#", "G",  "G#", "A",  "A#", "B"};

// Pitch class of a canonical note name, or -1.
int pitch_class(std::string_view note) {
  for (int p = 0; p < 12; ++p) {
    if (kNoteNames[static_cast<size_t>(p)] == note) return p;
  }
  return -1;
}

std::string key_text(int pitch, bool minor) {
  std::string s(kNoteNames[static_cast<size_t>(pitch % 12)]);
  if (minor) s.push_back('m');
  return s;
}

}  // namespace

std::vector<std::string> compatible_keys(std::string_view key) {
  const bool minor = !key.empty() && key.back() == 'm';
  if (minor) key.remove_suffix(1);
  const int p = pitch_class(key);
  if (p < 0) return {};
  // Am is pitch 9, so its relative major is 9 + 3 = 12, which key_text wraps to C; C gives 0 + 9,
  // A minor.
  const int relative = minor ? p + 3 : p + 9;
  return {key_text(p, minor), key_text(relative, !minor), key_text(p + 7, minor),
          key_text(p + 5, minor)};
}

}  // namespace vesko
