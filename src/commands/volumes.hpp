// Stored file locations back to paths on this machine. The library keeps every
// file as a volume key and a path relative to the volume root:
//   "letter:E" + "Music/a.mp3"  ->  "E:/Music/a.mp3"
//   "name:MUSIC" + "Music/a.mp3" ->  "<letter of the drive labelled MUSIC>:/Music/a.mp3"
//   "name:root" never resolves.
// That text form is then mapped onto the drive table's root directory:
//   "E:/Music/a.mp3"  ->  "/mnt/e/Music/a.mp3" (or wherever drive E's root is).
//
// Callers (scan, cue generation, deck load) usually want both steps at once:
// `locate_volume_file`. None of these touch the file itself; testing that it
// exists is the caller's business. A command that locates many files reads the
// drive table once at its start and hands it to every lookup: the reading costs
// far more than a `stat`, and a drive plugged in since the last call is still
// found by the next one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "linux/drives.hpp"

namespace vesko {

// The first drive, A to Z, whose readable label equals `name` with ASCII letters
// compared without regard to case (same byte length; other bytes exact).
std::optional<char> find_drive_by_label(std::string_view name);
std::optional<char> find_drive_by_label(std::string_view name, const DriveTable& table);

// The path text "{drive}:/{rel}" for a volume key, or none. A "letter:" key is
// joined as it stands (even "letter:" or "letter:EF"); a "name:" key needs a
// drive with that label. Reads the drive table afresh for "name:" keys.
std::optional<std::string> resolve_volume_path(std::string_view key, std::string_view rel);

// Maps a resolved path text onto the drive table: its first character must be a
// letter of the table (either case), followed by ":/". The rest is appended to
// the drive's root directory. Anything else, a NUL byte, or a ".." component
// (which would leave the drive's root) gives none.
std::optional<std::filesystem::path> native_file_path(std::string_view resolved,
                                                      const DriveTable& table);
std::optional<std::filesystem::path> native_file_path(std::string_view resolved);

// Both steps over the given drive table, or over one reading of it.
std::optional<std::filesystem::path> locate_volume_file(std::string_view key, std::string_view rel,
                                                        const DriveTable& table);
std::optional<std::filesystem::path> locate_volume_file(std::string_view key, std::string_view rel);
// The same native path as plain text, for a caller that only hands it to the
// system (the scan, once per file row).
std::optional<std::string> locate_volume_file_text(std::string_view key, std::string_view rel,
                                                   const DriveTable& table);

}  // namespace vesko
