/*
 * Checks the path from a volume key to a file on disk: a "letter:" or "name:" key plus a relative
 * path becomes text such as E:/a.mp3, and a drive table then maps that letter to a mount
 * directory. The table is either built from mountinfo text and device labels, or fixed by a test
 * or a JSON file. The fixed table is shared state that outlives the call which sets it, so tests
 * that set it use a fixture that resets it. Tests of the parsers and of the letter mapping pass
 * their input directly and need no reset.
 */
#include "commands/volumes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "linux/drives.hpp"

namespace vesko {
namespace {

class FixedDrives : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a fixed table can't leak into the next test.
  void TearDown() override { set_fixed_drive_table(std::nullopt); }
};

// Row order matters: E and F, like H and K, have labels that differ only in ASCII case, and a
// lookup takes the first match. C has an empty label, which is distinct from D's absent one.
const DriveTable kDrives = {
    {'C', "", "/mnt/c"},
    {'D', std::nullopt, "/mnt/d"},  // e.g. an empty card reader: skipped
    {'E', "MUSIC", "/mnt/e"},
    {'F', "Music", "/media/dj/Music"},
    {'G', "\xC3\xA4ra", "/media/dj/ara"},  // "ära"
    {'H', "root", "/media/dj/root"},
    {'K', "Root", "/media/dj/Root"},
};

struct ResolveCase {
  std::string key, rel;
  std::optional<std::string> want;
};

// A "letter:" key never consults the table: whatever follows the colon is joined with ":/" and the
// relative path, with no check or normalising. A "name:" key must match a label, ignoring ASCII
// case, and the prefix itself is case-sensitive. The exact key "name:root" gives nothing although
// H has that label, while "name:Root" matches H.
TEST_F(FixedDrives, ResolvesKeysAsTheirPathText) {
  set_fixed_drive_table(kDrives);
  const ResolveCase cases[] = {
      {"letter:E", "Music/a.mp3", "E:/Music/a.mp3"},
      {"letter:e", "Music/a.mp3", "e:/Music/a.mp3"},
      {"letter:", "a.mp3", ":/a.mp3"},
      {"letter:EF", "a.mp3", "EF:/a.mp3"},
      {"letter:Z", "a.mp3", "Z:/a.mp3"},  // not in the table: joined all the same
      {"letter:E", "/a.mp3", "E://a.mp3"},
      {"letter:E", "../x/./a.mp3", "E:/../x/./a.mp3"},
      {"name:MUSIC", "House/a.mp3", "E:/House/a.mp3"},
      {"name:music", "a.mp3", "E:/a.mp3"},  // E comes before F, also "Music"
      {"name:mUsIc", "a.mp3", "E:/a.mp3"},
      {"name:\xC3\xA4ra", "a.mp3", "G:/a.mp3"},
      {"name:\xC3\x84RA", "a.mp3", std::nullopt},  // "ÄRA": no folding beyond ASCII
      {"name:", "a.mp3", "C:/a.mp3"},              // first readable empty label
      {"name:root", "a.mp3", std::nullopt},
      {"name:Root", "a.mp3", "H:/a.mp3"},
      {"name:rootx", "a.mp3", std::nullopt},
      {"name:NOPE", "a.mp3", std::nullopt},
      {"name", "a.mp3", std::nullopt},
      {"abc", "a.mp3", std::nullopt},
      {"NAME:MUSIC", "a.mp3", std::nullopt},
      {"Letter:E", "a.mp3", std::nullopt},
      {"letter", "a.mp3", std::nullopt},
      {"", "a.mp3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_volume_path(c.key, c.rel), c.want) << c.key << " + " << c.rel;
  }
}

// An absent label doesn't count as empty: searching for "" passes over D and finds E, or finds
// nothing when D is the only row.
TEST_F(FixedDrives, UnreadableDrivesAreSkipped) {
  set_fixed_drive_table(DriveTable{{'D', std::nullopt, "/d"}, {'E', "", "/e"}});
  EXPECT_EQ(find_drive_by_label(""), 'E');
  set_fixed_drive_table(DriveTable{{'D', std::nullopt, "/d"}});
  EXPECT_EQ(find_drive_by_label(""), std::nullopt);
}

// No result may be cached, whether a miss or a hit: USB is first unknown, then found at M, then at
// N once the table changes.
TEST_F(FixedDrives, ReadsTheTableAgainOnEveryCall) {
  set_fixed_drive_table(DriveTable{{'C', "SYSTEM", "/mnt/c"}});
  EXPECT_EQ(resolve_volume_path("name:USB", "a.mp3"), std::nullopt);
  EXPECT_EQ(locate_volume_file("name:USB", "a.mp3"), std::nullopt);
  set_fixed_drive_table(DriveTable{{'C', "SYSTEM", "/mnt/c"}, {'M', "USB", "/media/u/USB"}});
  EXPECT_EQ(resolve_volume_path("name:USB", "a.mp3"), "M:/a.mp3");
  EXPECT_EQ(locate_volume_file("name:USB", "a.mp3"), "/media/u/USB/a.mp3");
  // Relettered: the same key follows the label.
  set_fixed_drive_table(DriveTable{{'C', "SYSTEM", "/mnt/c"}, {'N', "USB", "/media/u/USB"}});
  EXPECT_EQ(resolve_volume_path("name:USB", "a.mp3"), "N:/a.mp3");
}

struct NativeCase {
  std::string resolved;
  std::optional<std::string> want;
};

// The part after the colon is appended to the drive's root, and a slash ending the root isn't
// doubled: "/f/" with F:/a.mp3 gives /f/a.mp3. A ".." component is refused wherever it leads, even
// in E:/x/.., but dots inside a longer name pass.
TEST(NativePaths, MapOnlyOneLetterOfTheTable) {
  const DriveTable table = {
      {'A', "ROOTFS", "/"}, {'E', "MUSIC", "/mnt/e"}, {'F', std::nullopt, "/f/"}};
  const NativeCase cases[] = {
      {"E:/Music/a.mp3", "/mnt/e/Music/a.mp3"},
      {"e:/Music/a.mp3", "/mnt/e/Music/a.mp3"},
      {"E://a.mp3", "/mnt/e//a.mp3"},
      {"E:/", "/mnt/e/"},
      {"A:/srv/a.mp3", "/srv/a.mp3"},
      {"F:/a.mp3", "/f/a.mp3"},  // an unreadable label still has its root
      {"E:/dir..name/..a/a..", "/mnt/e/dir..name/..a/a.."},
      {"E:/../etc/passwd", std::nullopt},
      {"E:/Music/../../x", std::nullopt},
      {"E:/x/..", std::nullopt},
      {std::string("E:/a\0b.mp3", 10), std::nullopt},
      {"Z:/a.mp3", std::nullopt},
      {"EF:/a.mp3", std::nullopt},
      {":/a.mp3", std::nullopt},
      {"E:\\a.mp3", std::nullopt},
      {"E:", std::nullopt},
      {"1:/a.mp3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing text rather than path objects keeps doubled slashes significant, as in
    // /mnt/e//a.mp3.
    auto got = native_file_path(c.resolved, table);
    std::optional<std::string> text;
    if (got) text = got->string();
    EXPECT_EQ(text, c.want) << c.resolved;
  }
}

// --- The system table.

TEST(DriveTableSources, DecodesEscapes) {
  EXPECT_EQ(decode_hex_escapes("MY\\x20DISK\\x2fB"), "MY DISK/B");
  EXPECT_EQ(decode_hex_escapes("a\\x2"), "a\\x2");
  EXPECT_EQ(decode_hex_escapes("a\\xZZ\\"), "a\\xZZ\\");
  EXPECT_EQ(decode_hex_escapes("\\xc3\\xa4ra"), "\xC3\xA4ra");
  EXPECT_EQ(decode_octal_escapes("/media/dj/My\\040Disk\\011\\134x"), "/media/dj/My Disk\t\\x");
  EXPECT_EQ(decode_octal_escapes("a\\04"), "a\\04");
  EXPECT_EQ(decode_octal_escapes("a\\089"), "a\\089");
  EXPECT_EQ(utf8_or_replacement("ok\xE9!"), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(utf8_or_replacement("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_or_replacement("\xC3\xA4\xF0\x9F\x8E\xB5"), "\xC3\xA4\xF0\x9F\x8E\xB5");
}

// The optional fields before " - " vary from none to two here, so the source has to be found
// relative to that separator. The malformed fifth line is dropped without losing the other four.
TEST(DriveTableSources, ParsesMountinfo) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /mnt/e rw,relatime shared:5 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 22 8:33 / /media/dj/My\\040Disk rw - exfat /dev/sdc1 rw\n"
      "42 22 8:1 /srv/sub /bind rw - ext4 /dev/sda1 rw\n"
      "garbage line\n";
  auto mounts = parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[1].major, 8u);
  EXPECT_EQ(mounts[1].minor, 17u);
  EXPECT_EQ(mounts[1].mount_point, "/mnt/e");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[2].mount_point, "/media/dj/My Disk");
  EXPECT_EQ(mounts[3].fs_root, "/srv/sub");
}

TEST(DriveTableSources, BuildsLettersAndLabels) {
  DriveSources s;
  // Three lines yield no row of their own: the bind mount of /srv/sub, tmpfs, and the second mount
  // of 8:17, whose device already holds E.
  s.mounts = parse_mountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /mnt/e rw - vfat /dev/sdb1 rw\n"
      "41 22 8:33 / /media/dj/My\\040Disk rw - exfat /dev/sdc1 rw\n"
      "43 22 0:44 / /srv/pool rw - btrfs /dev/sdd1 rw\n"
      "44 22 8:1 /srv/sub /bind rw - ext4 /dev/sda1 rw\n"
      "45 22 0:50 / /tmp rw - tmpfs tmpfs rw\n"
      "46 22 8:49 / /media/dj/USB rw - vfat /dev/sde1 rw\n"
      "47 22 8:17 / /media/dj/MUSIC rw - vfat /dev/sdb1 rw\n");
  // A device label wins over a folder name: 8:17 is called MUSIC BOX, not MUSIC after its second
  // mount point.
  s.labels = {
      {decode_hex_escapes("MUSIC\\x20BOX"), "/dev/sdb1", 8, 17},
      {"POOL", "/dev/sdd1", 8, 48},  // btrfs shows no real device number: matched by path
      {"sys", "/dev/sda1", 8, 1},
  };
  // These letters are reserved before others are handed out, so the remaining mounts receive A, B,
  // D and F.
  s.mnt_letters = {'C', 'E'};
  s.unreadable_mnt_letters = {'N'};
  s.user = "dj";
  DriveTable t = build_drive_table(s);

  struct Want {
    char letter;
    std::optional<std::string> label;
    std::string root;
  };
  // Letters don't follow mountinfo order: /srv/pool is listed before USB, yet USB gets D and the
  // pool F.
  const std::vector<Want> want = {
      {'A', "sys", "/"},
      {'B', "My Disk", "/media/dj/My Disk"},  // udisks folder name
      {'C', "", "/mnt/c"},                    // nothing mounted there
      {'D', "USB", "/media/dj/USB"},
      {'E', "MUSIC BOX", "/mnt/e"},
      {'F', "POOL", "/srv/pool"},
      {'N', std::nullopt, "/mnt/n"},
  };
  // A wrong size must stop the test here, since the loop indexes t by the length of want.
  ASSERT_EQ(t.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t[i].letter, want[i].letter) << i;
    EXPECT_EQ(t[i].label, want[i].label) << i;
    EXPECT_EQ(t[i].root, want[i].root) << i;
  }
}

// With C reserved, 25 letters remain for 30 mounts: V00 and V01 take A and B, V02 to V24 take D to
// Z, and the last five are left out.
TEST(DriveTableSources, RunsOutOfLettersQuietly) {
  DriveSources s;
  std::string info;
  for (int i = 0; i < 30; ++i) {
    // Zero padding makes text order agree with number order, so V02 comes before V10.
    info += std::to_string(100 + i) + " 1 9:" + std::to_string(i) + " / /media/dj/V" +
            (i < 10 ? "0" : "") + std::to_string(i) + " rw - vfat /dev/x" + std::to_string(i) +
            " rw\n";
  }
  s.mounts = parse_mountinfo(info);
  s.user = "dj";
  s.mnt_letters = {'C'};
  DriveTable t = build_drive_table(s);
  ASSERT_EQ(t.size(), 26u);
  EXPECT_EQ(t[1].label, "V01");
  EXPECT_EQ(t[2].label, "");  // C
  EXPECT_EQ(t[3].label, "V02");
  EXPECT_EQ(t[25].label, "V24");
}

class DrivesFile : public FixedDrives {
 protected:
  std::string write(const std::string& text) {
    // The test's name keeps files of different tests apart; repeated writes within one test
    // replace the same file.
    std::string path = ::testing::TempDir() + "drives-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
};

// Rows come out sorted by letter with letters upper-cased: "m" is first in the file but ends up
// second, as M. A JSON null becomes an absent label.
TEST_F(DrivesFile, InstallsTheFixedTable) {
  auto path = write(R"([{"letter":"m","label":"MUSIC","root":"/srv/music"},)"
                    R"({"letter":"D","label":null,"root":"/srv/d"}])");
  ASSERT_TRUE(set_fixed_drive_table_from_file(path).ok());
  DriveTable t = current_drive_table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].letter, 'D');
  EXPECT_EQ(t[0].label, std::nullopt);
  EXPECT_EQ(t[1].letter, 'M');
  EXPECT_EQ(locate_volume_file("name:music", "a b/c.mp3"), "/srv/music/a b/c.mp3");
}

// Loading is all or nothing: after every refusal, the table set at the start still answers. Drives
// are numbered from zero in messages, "e" repeats "E", and a missing label is an error although an
// explicit null is accepted.
TEST_F(DrivesFile, RefusesBadFilesAndKeepsTheTable) {
  set_fixed_drive_table(DriveTable{{'E', "KEEP", "/keep"}});
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "not valid JSON"},
      {R"({"letter":"E"})", "expected an array of drives"},
      {R"([1])", "drive 0: expected an object"},
      {R"([{"letter":"EF","label":"X","root":"/x"}])", "\"letter\" must be one letter A to Z"},
      {R"([{"letter":"1","label":"X","root":"/x"}])", "\"letter\" must be one letter A to Z"},
      {R"([{"letter":"E","label":5,"root":"/x"}])", "\"label\" must be a text or null"},
      {R"([{"letter":"E","root":"/x"}])", "\"label\" must be a text or null"},
      {R"([{"letter":"E","label":"X"}])", "\"root\" must be a directory path"},
      {R"([{"letter":"E","label":"X","root":"/x"},{"letter":"e","label":"Y","root":"/y"}])",
       "drive 1: letter E given twice"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = set_fixed_drive_table_from_file(write(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
  }
  EXPECT_FALSE(set_fixed_drive_table_from_file("/nonexistent/drives.json").ok());
  EXPECT_EQ(find_drive_by_label("keep"), 'E');
}

}  // namespace
}  // namespace vesko
