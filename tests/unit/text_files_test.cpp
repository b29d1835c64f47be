/*
 * Checks the reading and writing of whole text files against real files, links, FIFOs and devices
 * in a temporary folder made afresh for every test. A test lays out its files with plain streams,
 * calls read_text_file or write_text_file, and compares the exact bytes or error text. Several
 * then count the folder's entries to show that no temporary file stayed behind, so adding a file
 * to such a test changes its count. The last test goes through harness sessions instead, because
 * the library it tries to overwrite has to be open at the time.
 */
#include "commands/text_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/harness_session.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesko-text-XXXXXX").string();
    // mkdtemp fills in the X's inside the buffer it is given, so dir_ can be taken from tmpl only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the caller goes on. An existing file is truncated first.
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string bytes_of(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(TextFiles, ReadsTheBytesUnchanged) {
  // The last case passes its length, 3 + 1 + 6 = 10, because a string built from the bare literal
  // would end at the NUL.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<DJ_PLAYLISTS/>\r\n",
      "Beyonc\xC3\xA9 \xF0\x9F\x8E\xB5\n\n\r",
      std::string("nul\0inside", 10),
  };
  for (const auto& text : cases) {
    put("f.xml", text);
    auto r = read_text_file(path("f.xml"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), text);
  }
  // Larger than one read.
  std::string big(300000, 'x');
  big[123456] = '\n';
  put("big.txt", big);
  EXPECT_EQ(read_text_file(path("big.txt")).value(), big);
}

TEST_F(TextFiles, RefusesWhatItCannotRead) {
  // E9 opens a three-byte UTF-8 sequence, and here nothing follows it.
  put("latin1.txt", "caf\xE9");
  // The literal is split so that the "a" is not read as one more hex digit of \xFE. The explicit
  // length keeps the final NUL.
  put("utf16.txt", std::string("\xFF\xFE"
                               "a\0",
                               4));
  // C0 AF would be "/" spelled in two bytes where one is enough, and UTF-8 forbids such longer
  // forms. ED A0 80 below would be U+D800, a surrogate, which is forbidden too.
  put("overlong.txt", "\xC0\xAF");
  put("surrogate.txt", "\xED\xA0\x80");
  put("truncated.txt", "ok\xE2\x82");
  fs::create_directory(path("folder"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path("folder").c_str(), path("link-to-folder").c_str()), 0);

  const std::pair<std::string, std::string> cases[] = {
      {path("latin1.txt"), "stream did not contain valid UTF-8"},
      {path("utf16.txt"), "stream did not contain valid UTF-8"},
      {path("overlong.txt"), "stream did not contain valid UTF-8"},
      {path("surrogate.txt"), "stream did not contain valid UTF-8"},
      {path("truncated.txt"), "stream did not contain valid UTF-8"},
      {path("missing.txt"), "No such file or directory (os error 2)"},
      {path("latin1.txt") + "/x", "Not a directory (os error 20)"},
      {std::string("a\0b", 3), "strings passed to WinAPI cannot contain NULs"},
      {path("folder"), "Is a directory (os error 21)"},
      {path("link-to-folder"), "Is a directory (os error 21)"},
      {path("fifo"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& [p, want] : cases) {
    auto r = read_text_file(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), want) << p;
  }
}

TEST_F(TextFiles, WritesWholeReplacements) {
  // The old file is longer than the text that replaces it, so a write that failed to cut the file
  // would leave a tail of "o" and fail the comparison.
  put("old.xml", std::string(1000, 'o'));
  const std::string text = "\xEF\xBB\xBFline\r\nzwei \xC3\xBC\n";
  ASSERT_TRUE(write_text_file(path("old.xml"), text).ok());
  EXPECT_EQ(bytes_of("old.xml"), text);
  ASSERT_TRUE(write_text_file(path("old.xml"), "").ok());
  EXPECT_EQ(bytes_of("old.xml"), "");
  ASSERT_TRUE(write_text_file(path("new.xml"), "new").ok());
  EXPECT_EQ(read_text_file(path("new.xml")).value(), "new");

  // The replacement keeps the file's mode, and a link stays a link to it.
  ASSERT_EQ(::chmod(path("old.xml").c_str(), 0640), 0);
  ASSERT_EQ(symlink(path("old.xml").c_str(), path("link.xml").c_str()), 0);
  ASSERT_TRUE(write_text_file(path("link.xml"), "via link").ok());
  EXPECT_TRUE(fs::is_symlink(path("link.xml")));
  EXPECT_EQ(bytes_of("old.xml"), "via link");
  struct stat st {};
  ASSERT_EQ(::stat(path("old.xml").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside the files.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  // The three are old.xml, new.xml and link.xml.
  EXPECT_EQ(entries, 3u);
}

TEST_F(TextFiles, WriteFailuresChangeNothing) {
  put("file", "keep");
  // No one may write it: refused as the open would be, even for root.
  put("read-only", "keep");
  ASSERT_EQ(::chmod(path("read-only").c_str(), 0444), 0);
  ASSERT_EQ(symlink(path("read-only").c_str(), path("link-to-read-only").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {path("read-only"), "Permission denied (os error 13)"},
      {path("link-to-read-only"), "Permission denied (os error 13)"},
      {path("no/such/folder.xml"), "No such file or directory (os error 2)"},
      {path("file") + "/x.xml", "Not a directory (os error 20)"},
      {dir_.string(), "Is a directory (os error 21)"},
      {std::string("x\0y", 3), "strings passed to WinAPI cannot contain NULs"},
  };
  for (const auto& [p, want] : cases) {
    auto r = write_text_file(p, "data");
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), want) << p;
  }
  EXPECT_EQ(bytes_of("file"), "keep");
  EXPECT_EQ(bytes_of("read-only"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(path("read-only").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // A path cut at its NUL would have created "x" in the working directory, outside dir_, where the
  // count below would miss it.
  EXPECT_FALSE(fs::exists("x"));
  size_t entries = 0;  // no replacement left beside them
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3u);
}

// A FIFO or a device is refused at once, never opened: a FIFO without a reader
// would block the worker forever.
TEST_F(TextFiles, WritesOnlyRegularFiles) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path("fifo").c_str(), path("link-to-fifo").c_str()), 0);
  for (const std::string& p : {path("fifo"), path("link-to-fifo"), std::string("/dev/null")}) {
    auto r = write_text_file(p, "data");
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "not a regular file") << p;
  }
  struct stat st {};
  // lstat looks at the name itself. Had the write put a new file in place of the FIFO, this would
  // find a regular file.
  ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A write that fails part-way (here the file-size limit, as a full disk would)
// leaves the old file whole and no partial file beside it.
TEST_F(TextFiles, AFailedWriteLeavesTheOldFileWhole) {
  put("kept.xml", "old contents");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ kills the process. Ignored, it lets the write past the limit fail with
  // EFBIG (27), the error expected below.
  auto* const old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privilege.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_text_file(path("kept.xml"), std::string(256 * 1024, 'n'));
  // The limit and the handler go back before the first assertion, since a failing ASSERT leaves
  // the test at once and later tests would inherit both.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(bytes_of("kept.xml"), "old contents");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A file larger than the machine's memory could ever hold is refused before
// any of it is read (sparse: no disk is used).
TEST_F(TextFiles, RefusesToReadAFileLargerThanMemory) {
  put("huge.xml", "");
  // 2^40 is 1099511627776, the number in the expected message.
  const uintmax_t size = uintmax_t{1} << 40;
  fs::resize_file(path("huge.xml"), size);
  auto r = read_text_file(path("huge.xml"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file too large to read (1099511627776 bytes)");
}

// The live library, its -wal and its -shm are never a target, by whatever path
// or link they are named; the library works on and the next start is fine.
TEST_F(TextFiles, NeverOverwritesTheLiveLibrary) {
  const fs::path data = dir_ / "data";
  {
    // The inner block ends this session before the second one opens the same data folder.
    test::HarnessSession h(data, {}, dir_ / "err1.txt");
    ASSERT_TRUE(h.call("create_smart_playlist", R"({"name":"Kept","criteria":{}})").ok);
    // Both side files must exist by now, or the refusals below would be tried on names that stand
    // for nothing.
    ASSERT_TRUE(fs::exists(data / "library.db-wal"));
    ASSERT_TRUE(fs::exists(data / "library.db-shm"));
    ASSERT_EQ(symlink((data / "library.db").c_str(), path("link.db").c_str()), 0);
    // A hard link is a second name for the same inode, so resolving symbolic links does not lead
    // from it back to library.db-wal.
    ASSERT_EQ(::link((data / "library.db-wal").c_str(), path("hard-wal").c_str()), 0);
    const std::string targets[] = {
        (data / "library.db").string(),
        (data / "library.db-wal").string(),
        (data / "library.db-shm").string(),
        (data / "." / "library.db").string(),
        path("link.db"),
        path("hard-wal"),
    };
    for (const std::string& t : targets) {
      // The path goes into the JSON unescaped, which works as long as the temporary folder's path
      // has no quote or backslash.
      auto r = h.call("write_text_file", R"({"path":")" + t + R"(","contents":"oops"})");
      EXPECT_FALSE(r.ok) << t;
      EXPECT_EQ(r.text, "refusing to overwrite the live library") << t;
    }
    auto lists = h.call("list_playlists");
    ASSERT_TRUE(lists.ok) << lists.text;
    EXPECT_NE(lists.text.find("\"Kept\""), std::string::npos) << lists.text;
    // A file beside the library is written as usual.
    EXPECT_TRUE(h.call("write_text_file",
                       R"({"path":")" + (data / "notes.xml").string() + R"(","contents":"ok"})")
                    .ok);
    EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  }
  test::HarnessSession again(data, {}, dir_ / "err2.txt");
  auto lists = again.call("list_playlists");
  ASSERT_TRUE(lists.ok) << lists.text;
  EXPECT_NE(lists.text.find("\"Kept\""), std::string::npos) << lists.text;
  EXPECT_EQ(again.finish(), 0) << again.stderr_text();
}

}  // namespace
}  // namespace vesko
