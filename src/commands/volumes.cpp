/*
 * Two internal steps do the work: resolve_with turns a volume key into drive-letter text, and
 * native_file_text swaps the letter for that drive's root directory. The public functions expose
 * or chain these steps, and differ in whether the drive table is handed in or read for the call.
 * Either step can answer nullopt, which passes through without a reason. No state is kept between
 * calls.
 */
#include "commands/volumes.hpp"

namespace vesko {

namespace {

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool labels_match(std::string_view label, std::string_view name) {
  if (label.size() != name.size()) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    if (fold(label[i]) != fold(name[i])) return false;
  }
  return true;
}

// A null table means the drives are read only once a label has to be looked up, so "letter:" keys
// and "name:root" never cost a reading.
std::optional<std::string> resolve_with(std::string_view key, std::string_view rel,
                                        const DriveTable* table) {
  constexpr std::string_view kLetter = "letter:";
  constexpr std::string_view kName = "name:";
  if (key.size() >= kLetter.size() && key.substr(0, kLetter.size()) == kLetter) {
    // The letter part is not checked here: "letter:EF" with "a.mp3" gives "EF:/a.mp3", which
    // native_file_text later turns down because its second character is not a colon.
    std::string out(key.substr(kLetter.size()));
    out += ":/";
    out += rel;
    return out;
  }
  if (key.size() >= kName.size() && key.substr(0, kName.size()) == kName) {
    std::string_view name = key.substr(kName.size());
    // The match is exact and comes before the lookup, so a drive labelled "root" can't be reached
    // through this key, while "name:Root" is still looked up as a label.
    if (name == "root") return std::nullopt;
    auto letter = table ? find_drive_by_label(name, *table) : find_drive_by_label(name);
    if (!letter) return std::nullopt;
    std::string out(1, *letter);
    out += ":/";
    out += rel;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<char> find_drive_by_label(std::string_view name, const DriveTable& table) {
  // Walking the letters outside and the table inside makes the answer independent of table order:
  // if F and then D carry the same label, D is returned.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    for (const Drive& d : table) {
      if (d.letter != letter || !d.label) continue;
      if (labels_match(*d.label, name)) return letter;
    }
  }
  return std::nullopt;
}

std::optional<char> find_drive_by_label(std::string_view name) {
  return find_drive_by_label(name, current_drive_table());
}

std::optional<std::string> resolve_volume_path(std::string_view key, std::string_view rel) {
  return resolve_with(key, rel, nullptr);
}

namespace {

std::optional<std::string> native_file_text(std::string_view resolved, const DriveTable& table) {
  if (resolved.size() < 3 || resolved[1] != ':' || resolved[2] != '/') return std::nullopt;
  char letter = resolved[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  const Drive* drive = nullptr;
  for (const Drive& d : table) {
    // The loop runs on after a match, so the later entry wins if a letter is listed twice.
    if (d.letter == letter) drive = &d;
  }
  if (!drive) return std::nullopt;

  std::string_view rest = resolved.substr(3);
  if (rest.find('\0') != std::string_view::npos) return std::nullopt;
  // On a drive root ".." goes nowhere; under a Linux directory it would escape it.
  size_t pos = 0;
  // Only whole components count: "Music/.." is cut at 5, then "..", starting at 6, is refused,
  // while "a..b" passes.
  while (pos <= rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    if (rest.substr(pos, slash - pos) == "..") return std::nullopt;
    pos = slash + 1;
  }

  std::string native = drive->root;
  if (native.empty() || native.back() != '/') native += '/';
  // Plain appending keeps a rest that starts with a slash under the root; joining with the path
  // type's / operator would replace the root.
  native += rest;
  return native;
}

}  // namespace

std::optional<std::filesystem::path> native_file_path(std::string_view resolved,
                                                      const DriveTable& table) {
  auto native = native_file_text(resolved, table);
  if (!native) return std::nullopt;
  return std::filesystem::path(std::move(*native));
}

std::optional<std::filesystem::path> native_file_path(std::string_view resolved) {
  return native_file_path(resolved, current_drive_table());
}

std::optional<std::filesystem::path> locate_volume_file(std::string_view key, std::string_view rel,
                                                        const DriveTable& table) {
  auto resolved = resolve_with(key, rel, &table);
  if (!resolved) return std::nullopt;
  return native_file_path(*resolved, table);
}

std::optional<std::string> locate_volume_file_text(std::string_view key, std::string_view rel,
                                                   const DriveTable& table) {
  auto resolved = resolve_with(key, rel, &table);
  if (!resolved) return std::nullopt;
  return native_file_text(*resolved, table);
}

std::optional<std::filesystem::path> locate_volume_file(std::string_view key,
                                                        std::string_view rel) {
  return locate_volume_file(key, rel, current_drive_table());
}

}  // namespace vesko
