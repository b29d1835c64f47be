#include "commands/text_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vesko {
namespace {

namespace fs = std::filesystem;

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesko-text-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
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
  put("latin1.txt", "caf\xE9");
  put("utf16.txt", std::string("\xFF\xFE"
                               "a\0",
                               4));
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
      {path("folder"), "not a regular file"},
      {path("link-to-folder"), "not a regular file"},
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
  put("old.xml", std::string(1000, 'o'));
  const std::string text = "\xEF\xBB\xBFline\r\nzwei \xC3\xBC\n";
  ASSERT_TRUE(write_text_file(path("old.xml"), text).ok());
  EXPECT_EQ(bytes_of("old.xml"), text);
  ASSERT_TRUE(write_text_file(path("old.xml"), "").ok());
  EXPECT_EQ(bytes_of("old.xml"), "");
  ASSERT_TRUE(write_text_file(path("new.xml"), "new").ok());
  EXPECT_EQ(read_text_file(path("new.xml")).value(), "new");
}

TEST_F(TextFiles, WriteFailuresChangeNothing) {
  put("file", "keep");
  const std::pair<std::string, std::string> cases[] = {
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
  EXPECT_FALSE(fs::exists("x"));
}

}  // namespace
}  // namespace vesko
