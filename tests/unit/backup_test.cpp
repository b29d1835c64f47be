// backup_library through its command entry, on a library in a scratch folder.
#include "commands/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/library_calls.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `args` for a target list, each path as a JSON string.
std::string targets_json(const std::vector<std::string>& targets) {
  std::string out = R"({"targets":[)";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ',';
    out += '"' + targets[i] + '"';
  }
  return out + "]}";
}

std::string result_json(const std::string& path, uint64_t bytes) {
  return R"({"path":")" + path + R"(","verified":true,"bytes":)" + std::to_string(bytes) +
         R"(,"error":null})";
}
std::string failed_json(const std::string& path, const std::string& error) {
  return R"({"path":")" + path + R"(","verified":false,"bytes":0,"error":")" + error + R"("})";
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Commits that live only in the write-ahead log until the checkpoint.
    for (int i = 0; i < 50; ++i) lib_.add_track({.title = "track " + std::to_string(i)});
  }
  test::LibraryCalls lib_;
  test::ScratchDir out_;
};

TEST(Sha256Hex, StandardDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Backup, CopiesEveryTargetInOrderAndVerifiesEach) {
  const std::string a = (out_ / "a.db").string();
  const std::string missing = (out_ / "no such folder" / "b.db").string();
  const std::string c = (out_ / "c.db").string();
  std::ofstream(c) << std::string(1 << 20, 'x');  // longer than the library: cut to its size

  const std::string answer = lib_.ok("backup_library", targets_json({a, missing, c, a}));

  const std::string source = slurp(lib_.db_path());
  ASSERT_GT(source.size(), 0u);
  EXPECT_EQ(answer, R"({"sourceBytes":)" + std::to_string(source.size()) + R"(,"results":[)" +
                        result_json(a, source.size()) + "," +
                        failed_json(missing, "create: No such file or directory (os error 2)") +
                        "," + result_json(c, source.size()) + "," + result_json(a, source.size()) +
                        "]}");
  for (const std::string& copy : {a, c}) {
    SCOPED_TRACE(copy);
    const std::string bytes = slurp(copy);
    EXPECT_EQ(bytes.size(), source.size());
    EXPECT_EQ(sha256_hex(bytes), sha256_hex(source));
  }
  EXPECT_FALSE(fs::exists(out_ / "no such folder"));

  // The copy is a whole database on its own: the commits from the log are in it.
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open_v2(a.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT COUNT(*) FROM track", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 50);
  sqlite3_finalize(s);
  sqlite3_close(copy);
}

// The copy is made beside the target and renamed over it, so an interrupted
// copy never leaves a half-written file under the target's name (the kill tests
// prove that part). What the target keeps of its own stays: a link stays a link
// to the file it names, an existing file keeps its permissions, and nothing of
// the copy in progress is left behind.
TEST_F(Backup, ReplacesTheTargetWholeKeepingItsLinkAndMode) {
  const fs::path linked = out_ / "real.db";
  std::ofstream(linked) << "an earlier backup";
  fs::permissions(linked, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(linked, out_ / "link.db");
  const fs::path fresh = out_ / "fresh.db";

  lib_.ok("backup_library", targets_json({(out_ / "link.db").string(), fresh.string()}));

  const std::string source = slurp(lib_.db_path());
  EXPECT_TRUE(fs::is_symlink(out_ / "link.db"));
  EXPECT_EQ(slurp(linked), source);
  EXPECT_EQ(fs::status(linked).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(fresh), source);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.db", "link.db", "real.db"}));
}

TEST_F(Backup, RefusesToOverwriteTheLiveLibrary) {
  const fs::path db = lib_.db_path();
  fs::create_symlink(db, out_ / "link.db");
  fs::create_hard_link(db, out_ / "hard.db");
  fs::create_symlink(db.string() + "-wal", out_ / "link.db-wal");
  lib_.exec("PRAGMA wal_checkpoint(TRUNCATE)");  // so the file itself holds every commit
  const std::string before = slurp(db);

  const std::vector<std::string> targets = {
      db.string(),
      db.string() + "-wal",
      db.string() + "-shm",
      (out_ / "link.db").string(),
      (out_ / "hard.db").string(),
      (out_ / "link.db-wal").string(),
      (db.parent_path() / "." / "library.db").string(),
  };
  std::string want = R"({"sourceBytes":)" + std::to_string(before.size()) + R"(,"results":[)";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) want += ',';
    want += failed_json(targets[i], "create: refusing to overwrite the live library");
  }
  want += "]}";
  EXPECT_EQ(lib_.ok("backup_library", targets_json(targets)), want);

  // Nothing was cut: the library still answers, with every row.
  EXPECT_TRUE(slurp(db) == before);
  lib_.add_track({.title = "after"});
  EXPECT_EQ(lib_.ok("library_stats").substr(0, 11), R"({"total":51)");
}

// A FIFO (here with a reader that never reads) or a character device can't
// hold a copy, and writing it could wait forever; a file no one may write is
// refused as its open would be, even for root. Each is refused at once and
// left as it was, and the next target is still written.
TEST_F(Backup, RefusesTargetsThatCannotHoldACopy) {
  const fs::path fifo = out_ / "pipe.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const fs::path read_only = out_ / "kept.db";
  std::ofstream(read_only) << "an earlier backup";
  fs::permissions(read_only,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path good = out_ / "good.db";

  const std::string answer =
      lib_.ok("backup_library",
              targets_json({fifo.string(), "/dev/null", read_only.string(), good.string()}));

  ::close(reader);
  const std::string source = slurp(lib_.db_path());
  EXPECT_EQ(answer, R"({"sourceBytes":)" + std::to_string(source.size()) + R"(,"results":[)" +
                        failed_json(fifo.string(), "create: not a regular file") + "," +
                        failed_json("/dev/null", "create: not a regular file") + "," +
                        failed_json(read_only.string(), "create: Permission denied (os error 13)") +
                        "," + result_json(good.string(), source.size()) + "]}");
  EXPECT_EQ(slurp(read_only), "an earlier backup");
  EXPECT_EQ(fs::status(read_only).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"good.db", "kept.db", "pipe.db"}));
}

TEST_F(Backup, RefusesWhileAReaderHoldsTheLog) {
  // A second connection in a read transaction pins the log, so it can't be
  // folded into the file completely.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(lib_.db_path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM track;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    // The checkpoint waits for the reader as long as the busy timeout allows.
    auto g = lib_.db().lock();
    ASSERT_TRUE(g.ok());
    sqlite3_busy_timeout(g->conn().raw(), 50);
  }
  const std::string target = (out_ / "a.db").string();
  EXPECT_EQ(lib_.err("backup_library", targets_json({target})),
            "WAL checkpoint failed, refusing to back up a possibly-incomplete database: the "
            "checkpoint could not complete while another connection was reading");
  EXPECT_FALSE(fs::exists(target));

  // Once the reader is done the same backup goes through.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_NE(lib_.ok("backup_library", targets_json({target})).find(R"("verified":true)"),
            std::string::npos);
}

TEST_F(Backup, BadTargetLists) {
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"targets":[]})", "no backup targets given"},
      {R"({"targets":"a.db"})",
       "invalid args `targets` for command `backup_library`: invalid type: string \"a.db\", "
       "expected a sequence"},
      {R"({})",
       "invalid args `targets` for command `backup_library`: command backup_library missing "
       "required key targets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(lib_.err("backup_library", c.args), c.error);
  }
  // A path with a NUL in it would name another file: it is refused, nothing made.
  const std::string cut = (out_ / "x").string();
  const std::string answer = lib_.ok("backup_library", R"({"targets":[")" + cut + R"(\u0000y"]})");
  const std::string want = R"("verified":false,"bytes":0,"error":"create: strings passed to )"
                           R"(WinAPI cannot contain NULs"}]})";
  EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), want.size())), want);
  EXPECT_FALSE(fs::exists(cut));

  lib_.db().poison();
  EXPECT_EQ(lib_.err("backup_library", targets_json({(out_ / "a.db").string()})),
            "poisoned lock: another task failed inside");
  EXPECT_FALSE(fs::exists(out_ / "a.db"));
}

}  // namespace
}  // namespace vesko
