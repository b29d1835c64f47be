/*
 * Builds a table of drive letters from what Linux has mounted, or hands out a fixed table set
 * beforehand. The system reader collects the mount list, the disk label links, the lettered
 * folders under /mnt and the user's name into one DriveSources, and a separate step turns that
 * into the table without touching the system. Folders under /mnt keep their own letter; other
 * labelled filesystems then fill the letters left over. The system is read again on each request,
 * and the only state kept between calls is the fixed table, guarded by a mutex.
 */
#include "linux/drives.hpp"

#include <dirent.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace vesko {

namespace {

std::mutex g_fixed_mutex;
// Empty means the system is read; a table with no drives in it still counts as fixed.
std::optional<DriveTable> g_fixed;

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string mnt_dir(char letter) {
  return std::string("/mnt/") + lower(letter);
}

// The label that udisks gives a mount by its folder: /media/<user>/<LABEL> or
// /run/media/<user>/<LABEL>.
std::optional<std::string> udisks_label(const std::string& mount_point, const std::string& user) {
  // The user's own folder name is part of both prefixes, so without a user nothing can match.
  if (user.empty()) return std::nullopt;
  const std::string bases[] = {"/media/" + user + "/", "/run/media/" + user + "/"};
  for (const std::string& base : bases) {
    // The size test is strict, so a mount on the user's folder itself does not give an empty
    // label.
    if (mount_point.size() > base.size() && mount_point.compare(0, base.size(), base) == 0) {
      std::string name = mount_point.substr(base.size());
      if (name.find('/') == std::string::npos) return name;
    }
  }
  return std::nullopt;
}

// Links are tried before the folder name, and the first matching link wins.
std::optional<std::string> label_of(const MountInfo& m, const DriveSources& s) {
  for (const LabelLink& l : s.labels) {
    // Major 0 marks filesystems without a block device of their own, so numbers are not compared
    // for it. The device path still can match, as for btrfs, whose mount number differs from its
    // disk's.
    bool same_device = (l.major != 0 && l.major == m.major && l.minor == m.minor) ||
                       (!l.device.empty() && l.device == m.source);
    if (same_device) return utf8_or_replacement(l.label);
  }
  if (auto name = udisks_label(m.mount_point, s.user)) return utf8_or_replacement(*name);
  return std::nullopt;
}

// The mount that is visible at a mount point: the last one made there.
const MountInfo* top_mount_at(const std::vector<MountInfo>& mounts, const std::string& point) {
  // Null when nothing is mounted there. The result points into `mounts`, which build_drive_table
  // relies on to compare mounts by address.
  const MountInfo* found = nullptr;
  for (const MountInfo& m : mounts) {
    if (m.mount_point == point) found = &m;
  }
  return found;
}

// A file that cannot be opened gives an empty text, hence no mounts.
std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string current_user() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result) return {};
  return result->pw_name ? result->pw_name : "";
}

}  // namespace

// The kernel writes a space in a path as \040: 0*64 + 4*8 + 0 = 32. An incomplete or invalid
// escape is copied as it stands.
std::string decode_octal_escapes(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 3 < t.size()) {
      const char a = t[i + 1], b = t[i + 2], c = t[i + 3];
      // A first digit of at most 3 keeps the value within one byte (\377 is 255).
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(t[i]);
  }
  return out;
}

// Label links carry escapes such as \x20, which is 2*16 + 0 = 32, a space. The decoded bytes need
// not be UTF-8, so label_of passes them through utf8_or_replacement.
std::string decode_hex_escapes(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 3 < t.size() && t[i + 1] == 'x') {
      int hi = hex_digit(t[i + 2]), lo = hex_digit(t[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(t[i]);
  }
  return out;
}

std::string utf8_or_replacement(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // `min` is the smallest code point that needs this length. It rejects overlong forms: C0 80
    // decodes to 0, below 0x80.
    uint32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      out.push_back(s[i++]);
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A stray continuation byte leaves len at 0, and a sequence cut off by the end of the text
    // fails the length test.
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Stepping over one byte only keeps a good character after a broken start: C3 41 gives the
      // replacement and then "A".
      ++i;
    }
  }
  return out;
}

std::vector<MountInfo> parse_mountinfo(std::string_view text) {
  std::vector<MountInfo> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    std::vector<std::string_view> fields;
    size_t f = 0;
    while (f < line.size()) {
      size_t sp = line.find(' ', f);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > f) fields.push_back(line.substr(f, sp - f));
      f = sp + 1;
    }
    // id parent major:minor root mount-point options [optional...] - fstype source super
    if (fields.size() < 7) continue;
    // The number of optional fields varies, so the source is found from the dash. In "36 35 98:0 /
    // /mnt/c rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7 and the source field 9. The size
    // check above keeps begin() + 6 in range.
    auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    // This also drops a line without a dash, where the distance is 0.
    if (fields.end() - dash < 3) continue;
    MountInfo m;
    std::string_view dev = fields[2];
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos) continue;
    m.major =
        static_cast<uint32_t>(std::strtoul(std::string(dev.substr(0, colon)).c_str(), nullptr, 10));
    m.minor = static_cast<uint32_t>(
        std::strtoul(std::string(dev.substr(colon + 1)).c_str(), nullptr, 10));
    // Escapes are decoded only after the split, or a space inside a path would break the fields.
    m.fs_root = decode_octal_escapes(fields[3]);
    m.mount_point = decode_octal_escapes(fields[4]);
    m.source = decode_octal_escapes(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

DriveTable build_drive_table(const DriveSources& s) {
  std::map<char, Drive> by_letter;
  std::set<std::string> taken_points;
  std::set<std::pair<uint32_t, uint32_t>> taken_devices;

  // An unreadable folder has no label at all, unlike the empty label of a readable one without a
  // name. Its letter and path stay reserved, and a letter in both lists ends up as readable.
  for (char letter : s.unreadable_mnt_letters) {
    letter = upper(letter);
    by_letter[letter] = Drive{letter, std::nullopt, mnt_dir(letter)};
    taken_points.insert(mnt_dir(letter));
  }
  for (char letter : s.mnt_letters) {
    letter = upper(letter);
    std::string dir = mnt_dir(letter);
    std::string label;
    if (const MountInfo* m = top_mount_at(s.mounts, dir)) {
      label = label_of(*m, s).value_or("");
      // Remembering the device keeps the same filesystem, mounted elsewhere too, from getting a
      // second letter below.
      if (m->major != 0) taken_devices.insert({m->major, m->minor});
    }
    by_letter[letter] = Drive{letter, label, dir};
    taken_points.insert(dir);
  }

  // Every other labelled filesystem, whole mounts only, one letter per device.
  std::vector<std::pair<std::string, std::string>> others;  // mount point, label
  std::vector<const MountInfo*> visible;
  for (const MountInfo& m : s.mounts) {
    // A root other than "/" means that only part of a filesystem is mounted, such as a bind mount
    // of a folder.
    if (taken_points.count(m.mount_point) || m.fs_root != "/") continue;
    if (top_mount_at(s.mounts, m.mount_point) != &m) continue;
    visible.push_back(&m);
  }
  // Sorting makes the letters independent of mount order, and decides which mount point stands for
  // a device mounted twice.
  std::sort(visible.begin(), visible.end(),
            [](const MountInfo* a, const MountInfo* b) { return a->mount_point < b->mount_point; });
  for (const MountInfo* m : visible) {
    auto label = label_of(*m, s);
    if (!label) continue;
    // This comes after the label check, so an unlabelled mount does not use up the device for a
    // labelled one. Mounts with major 0 are not compared.
    if (m->major != 0 && !taken_devices.insert({m->major, m->minor}).second) continue;
    others.emplace_back(m->mount_point, *label);
  }
  // With C and D taken under /mnt, three other filesystems get A, B and E. Once Z is passed, the
  // remaining ones are left out.
  char next = 'A';
  for (auto& [point, label] : others) {
    while (next <= 'Z' && by_letter.count(next)) ++next;
    if (next > 'Z') break;
    by_letter[next] = Drive{next, label, point};
  }

  DriveTable table;
  // The map is ordered by letter, so the table is too.
  for (auto& [letter, drive] : by_letter) table.push_back(drive);
  return table;
}

DriveTable read_system_drive_table() {
  DriveSources s;
  s.mounts = parse_mountinfo(read_whole("/proc/self/mountinfo"));

  const std::string by_label = "/dev/disk/by-label";
  // Without this directory there are no links, and labels come from udisks folder names alone.
  if (DIR* d = opendir(by_label.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string link = by_label + "/" + name;
      LabelLink l;
      l.label = decode_hex_escapes(name);
      char resolved[PATH_MAX];
      // Resolving the link gives a path like /dev/sda1, comparable with a mount's source. On
      // failure the device is not set here.
      if (realpath(link.c_str(), resolved)) l.device = resolved;
      struct stat st {};
      if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        // st_rdev is the number of the disk itself; st_dev would be that of the filesystem holding
        // the node.
        l.major = major(st.st_rdev);
        l.minor = minor(st.st_rdev);
      }
      s.labels.push_back(std::move(l));
    }
    closedir(d);
  }

  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    struct stat st {};
    std::string dir = mnt_dir(letter);
    if (stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) s.mnt_letters.push_back(letter);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      s.unreadable_mnt_letters.push_back(letter);
    }
  }
  s.user = current_user();
  return build_drive_table(s);
}

DriveTable current_drive_table() {
  {
    // The lock covers only the copy, so a slow read of the system does not hold up other callers.
    std::lock_guard<std::mutex> lock(g_fixed_mutex);
    if (g_fixed) return *g_fixed;
  }
  return read_system_drive_table();
}

void set_fixed_drive_table(std::optional<DriveTable> table) {
  if (table) {
    // Sorted by letter to match the order that build_drive_table gives.
    std::sort(table->begin(), table->end(),
              [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
  }
  std::lock_guard<std::mutex> lock(g_fixed_mutex);
  g_fixed = std::move(table);
}

// The table is installed only after every entry has passed, so an error leaves the previous
// setting in force.
Result<void> set_fixed_drive_table_from_file(const std::filesystem::path& path) {
  const std::string where = "volumes file " + path.string() + ": ";
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(where + "cannot be read");
  std::ostringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) return Err(where + "not valid JSON");
  if (!doc.is_array()) return Err(where + "expected an array of drives");

  DriveTable table;
  std::set<char> letters;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    const std::string at = where + "drive " + std::to_string(i) + ": ";
    if (!e.is_object()) return Err(at + "expected an object");
    auto letter = e.find("letter");
    // The size counts bytes, so a single non-ASCII letter is refused here as well.
    if (letter == e.end() || !letter->is_string() ||
        letter->get_ref<const std::string&>().size() != 1)
      return Err(at + "\"letter\" must be one letter A to Z");
    char c = upper(letter->get_ref<const std::string&>()[0]);
    if (c < 'A' || c > 'Z') return Err(at + "\"letter\" must be one letter A to Z");
    // Compared after upper-casing, so "c" and "C" count as the same letter.
    if (!letters.insert(c).second) return Err(at + "letter " + std::string(1, c) + " given twice");
    auto label = e.find("label");
    if (label == e.end() || !(label->is_null() || label->is_string()))
      return Err(at + "\"label\" must be a text or null");
    auto root = e.find("root");
    if (root == e.end() || !root->is_string() || root->get_ref<const std::string&>().empty())
      return Err(at + "\"root\" must be a directory path");
    Drive d;
    d.letter = c;
    if (label->is_string()) d.label = label->get<std::string>();
    d.root = root->get<std::string>();
    table.push_back(std::move(d));
  }
  set_fixed_drive_table(std::move(table));
  return ok();
}

}  // namespace vesko
