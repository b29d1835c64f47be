// The drive table: Linux's stand-in for drive letters and volume labels. Each
// entry is a letter, the label of the filesystem behind it (or none when it
// can't be read) and the directory that serves as the drive's root.
//
// The system's table is read afresh by every `current_drive_table`; a command
// reads it once per call (never per file row), so a volume plugged in or
// remounted between two calls is seen by the next. Tests and the harness
// install a fixed one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace vesko {

struct Drive {
  char letter = 'A';                 // 'A'..'Z'
  std::optional<std::string> label;  // UTF-8; none: the drive can't be read
  std::string root;                  // native directory of the drive's root
};

// Sorted by letter, each letter at most once.
using DriveTable = std::vector<Drive>;

// The fixed table when one is installed, else the system's, read now.
DriveTable current_drive_table();

// Installs a fixed table in place of the system's (none goes back to the system).
void set_fixed_drive_table(std::optional<DriveTable> table);

// Replaces the drive table for the rest of the process with the JSON list in the
// file: [{"letter":"E","label":"MUSIC","root":"/dir"}, ...]; a null label is a
// drive whose label can't be read. Used by the test harness's --volumes option.
// Error: a sentence naming the file and the fault; the table stays as it was.
Result<void> set_fixed_drive_table_from_file(const std::filesystem::path& path);

// --- The system table, in pieces that tests can feed directly.

// One line of /proc/self/mountinfo.
struct MountInfo {
  uint32_t major = 0, minor = 0;
  std::string fs_root;      // the filesystem's directory shown here ("/" for a whole mount)
  std::string mount_point;  // escapes decoded
  std::string source;       // escapes decoded, e.g. "/dev/sdb1"
};

// One entry of /dev/disk/by-label.
struct LabelLink {
  std::string label;   // \xHH escapes decoded
  std::string device;  // the canonical device path the link points to
  uint32_t major = 0, minor = 0;
};

struct DriveSources {
  std::vector<MountInfo> mounts;  // in mountinfo order
  std::vector<LabelLink> labels;
  // Letters whose /mnt/<letter> is a directory (upper case), and letters whose
  // /mnt/<letter> exists but can't be examined (a dead network or FUSE mount).
  std::vector<char> mnt_letters;
  std::vector<char> unreadable_mnt_letters;
  std::string user;  // for the udisks folders /media/<user>/ and /run/media/<user>/
};

// "\040"-style octal escapes of /proc/self/mountinfo.
std::string decode_octal_escapes(std::string_view text);
// "\x20"-style hex escapes of udev's /dev/disk/by-label names.
std::string decode_hex_escapes(std::string_view text);
// Invalid UTF-8 sequences become U+FFFD, as a system label is always text.
std::string utf8_or_replacement(std::string_view bytes);

std::vector<MountInfo> parse_mountinfo(std::string_view text);

// Letters of /mnt/<letter> first; every other labelled filesystem takes the next
// free letter in the order of its mount point.
DriveTable build_drive_table(const DriveSources& sources);

// Gathers the sources from /proc, /dev and /mnt and builds the table.
DriveTable read_system_drive_table();

}  // namespace vesko
