// The library and the write targets on small file systems that fill up, are
// read-only or fail (Debian's fiu-utils injecting errors into the harness's
// writes), as a DJ's full laptop disk or a failing or pulled USB stick does.
// For each case: the answer names the failure exactly, the library is whole
// with its rows as before, nothing is left beside a target, the program
// answers the next command, and the work goes through once the disk is back.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/audio_fixtures.hpp"
#include "support/decode_worker_probe.hpp"
#include "support/harness_session.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::HarnessSession;

constexpr const char* kFiuRun = "/usr/bin/fiu-run";
constexpr const char* kFiuCtrl = "/usr/bin/fiu-ctrl";

// Why the cases that inject I/O errors can't run here, or empty when they can.
// fiu-run's wrappers replace malloc, which a sanitized program can't take, so
// they run an unsanitized build of the harness.
std::string fiu_missing() {
  if (::access(kFiuRun, X_OK) != 0 || ::access(kFiuCtrl, X_OK) != 0) {
    return "fiu-utils is not installed";
  }
  const std::string harness = VESKO_FIU_HARNESS_PATH;
  if (harness.empty() || ::access(harness.c_str(), X_OK) != 0) {
    return "no unsanitized harness to run under fiu-run (VESKO_FIU_HARNESS)";
  }
  return "";
}

// This process's own mounts from here on: the small disks it mounts vanish
// with it, even when it is killed part-way. Best effort: without it each disk
// is still unmounted when its case ends.
void private_mounts() {
  static const bool done = [] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)done;
}

// A small tmpfs of its own, unmounted however the case ends.
class SmallDisk {
 public:
  SmallDisk(fs::path at, uint64_t bytes)
      : at_(std::move(at)), options_("size=" + std::to_string(bytes) + ",mode=0755") {
    private_mounts();
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) != 0) {
      refused_ = std::string("mounting a tmpfs was refused: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    release();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& refused() const { return refused_; }
  const fs::path& path() const { return at_; }

  uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(at_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Takes the free space down to about `leave` bytes (0: until a write of one
  // byte is refused).
  void fill(uint64_t leave) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(1 << 16, 'f');
    for (size_t size : {block.size(), size_t{4096}, size_t{1}}) {
      for (;;) {
        const uint64_t free = free_bytes();
        if (leave && free <= leave) break;
        const size_t n = leave ? std::min<uint64_t>(size, free - leave) : size;
        if (::write(fd, block.data(), n) <= 0) break;
      }
      if (leave) break;
    }
    ::close(fd);
  }
  void release() { ::unlink(filler().c_str()); }

  // A read-only remount waits for the ended harness's last processes (its
  // decode workers, killed with it) to let go of the disk.
  bool remount(bool read_only) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    for (;;) {
      if (::mount("tmpfs", at_.c_str(), "tmpfs", flags, options_.c_str()) == 0) return true;
      if (errno != EBUSY) return false;
      ::usleep(20000);
    }
  }

 private:
  fs::path filler() const { return at_ / ".filler"; }
  fs::path at_;
  std::string options_;
  std::string refused_;
  bool mounted_ = false;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What a second connection reads from a database file: its integrity check
// and every row of the tables a failed command could have touched.
struct Contents {
  std::string integrity;
  std::string rows;
};

Contents read_contents(const fs::path& db_file) {
  Contents out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out.integrity = sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  auto collect = [&](const std::string& sql, std::string& into) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      into += std::string("(") + sqlite3_errmsg(db) + ")";
      return;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const unsigned char* t = sqlite3_column_text(s, c);
        into += t ? reinterpret_cast<const char*>(t) : "NULL";
        into += '|';
      }
      into += '\n';
    }
    sqlite3_finalize(s);
  };
  collect("PRAGMA integrity_check", out.integrity);
  for (const char* table : {"import_source", "volume", "track", "file", "analysis", "cue",
                            "playlist", "playlist_item", "recorded_set", "recorded_set_play"}) {
    out.rows += std::string(table) + ":\n";
    collect(std::string("SELECT * FROM ") + table + " ORDER BY rowid", out.rows);
  }
  sqlite3_close(db);
  return out;
}

// A collection of `count` tracks; the first three name the rig's audio files.
std::string collection(int count, const std::string& tag) {
  std::string tracks;
  for (int i = 0; i < count; ++i) {
    if (i) tracks += ',';
    tracks += R"({"rekordboxId":")" + tag + std::to_string(i) + R"(","title":"Track )" +
              std::to_string(i) + " " + tag + R"( with a title long enough to take room",)" +
              R"("artist":"Artist )" + std::to_string(i) + R"(","genre":"House",)" +
              R"("durationMs":5000,"sampleRate":44100)";
    if (i < 3) {
      tracks += R"(,"location":{"volumeKey":"letter:E","relPath":"tone)" + std::to_string(i) +
                R"(.wav"})";
    }
    tracks += R"(,"cues":[{"kind":"hot","slot":0,"positionMs":100}]})";
  }
  return R"({"payload":{"source":")" + tag + R"(.xml","tracks":[)" + tracks +
         R"(],"playlists":[{"name":"Crate )" + tag +
         R"(","kind":"list","tracks":[{"rekordboxId":")" + tag + R"(0"}]}]}})";
}

// One harness on a library on its own small disk, with write targets on another.
class Rig {
 public:
  Rig()
      : library_(scratch_ / "library-disk", 8u << 20),
        targets_(scratch_ / "target-disk", 2u << 20) {}

  std::string refused() const {
    return !library_.refused().empty() ? library_.refused() : targets_.refused();
  }

  // `flags`: more of the harness's own; `launcher`: the unsanitized harness
  // started through this instead of fiu-run.
  void start(bool under_fiu, const std::vector<std::string>& fiu_commands = {},
             const std::vector<std::string>& flags = {},
             const std::vector<std::string>& launcher_given = {}) {
    audio();
    std::vector<std::string> launcher = launcher_given;
    std::string program = VESKO_HARNESS_PATH;
    if (!launcher.empty()) {
      program = VESKO_FIU_HARNESS_PATH;
    } else if (under_fiu) {
      program = VESKO_FIU_HARNESS_PATH;
      launcher = {kFiuRun, "-x", "-f", fiu_fifo_prefix()};
      for (const auto& c : fiu_commands) {
        launcher.push_back("-c");
        launcher.push_back(c);
      }
    }
    std::vector<std::string> args = {"--volumes", volumes_file().string(), "--null-audio"};
    args.insert(args.end(), flags.begin(), flags.end());
    h_ = std::make_unique<HarnessSession>(data_dir(), args, scratch_ / "harness-err.txt", launcher,
                                          program);
    // Its first answer comes once the set-up made the library (or ended it).
    (void)h_->call("library_stats");
  }
  HarnessSession& h() { return *h_; }
  // Ends the harness and answers its exit status.
  int finish() { return h_ ? h_->finish() : -1; }

  // A failure point of the harness's own writes, switched while it runs.
  void fiu(const std::string& command) {
    ASSERT_TRUE(test::run_program(
        {kFiuCtrl, "-f", fiu_fifo_prefix(), "-c", command, std::to_string(h_->pid())}))
        << command;
  }

  SmallDisk& library_disk() { return library_; }
  SmallDisk& target_disk() { return targets_; }
  fs::path data_dir() const { return library_.path() / "studio.vesko.deck"; }
  fs::path db_file() const { return data_dir() / "library.db"; }
  fs::path target(const std::string& name) const { return targets_.path() / name; }
  // The folder behind drive E:, on a healthy disk.
  fs::path music() const { return scratch_ / "music"; }
  fs::path scratch() const { return scratch_.path(); }

  int64_t open_set = 0;
  int64_t press_from = 0, press_to = 0;

 private:
  fs::path volumes_file() const { return scratch_ / "volumes.json"; }
  std::string fiu_fifo_prefix() const { return (scratch_ / "fiu").string(); }
  void audio() {
    const fs::path root = scratch_ / "music";
    if (fs::exists(root)) return;
    fs::create_directories(root);
    for (int i = 0; i < 3; ++i) {
      test::write_wav_s16(root / ("tone" + std::to_string(i) + ".wav"), 2, 44100,
                          test::sine_s16(44100 * 5, 44100, 220.0 * (i + 1), {0.5, 0.5}));
    }
    std::ofstream(volumes_file()) << R"([{"letter":"E","label":"MUSIC","root":")" + root.string() +
                                         R"("}])";
  }

  test::ScratchDir scratch_;  // outlives the mounts inside it
  SmallDisk library_;
  SmallDisk targets_;
  std::unique_ptr<HarnessSession> h_;
};

// How a case makes the disk fail, and how it is made whole again.
enum class Fault {
  LibraryFull,      // the library's disk filled to `leave` bytes
  TargetFull,       // the targets' disk filled
  Fiu,              // a failure point of the harness's writes
  ReadOnlyStart,    // a restart on the library's disk made read-only
  UnreadableStart,  // a restart with the library's reads failing
};

struct Case {
  const char* name;
  Fault fault;
  std::function<void(Rig&)> prepare;  // before the fault
  std::function<HarnessSession::Answer(Rig&)> act;
  std::string answer;  // the exact answer: error text, or the ok value's JSON
  std::function<void(Rig&)> once_back;
  uint64_t leave = 0;
  const char* fiu_point = nullptr;  // for Fault::Fiu
  int fiu_errno = 0;
  std::function<std::string(Rig&)> expected = nullptr;  // an answer that names paths
};

HarnessSession::Answer must(HarnessSession& h, const std::string& cmd,
                            const std::string& args = "{}") {
  auto a = h.call(cmd, args);
  EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
  return a;
}

const JValue* field(const JValue& v, std::string_view key) {
  return v.kind == JValue::Kind::Object ? v.find(key) : nullptr;
}

void import_three(Rig& r) {
  must(r.h(), "import_collection", collection(3, "base"));
}

void start_set_with_a_loaded_deck(Rig& r) {
  import_three(r);
  must(r.h(), "load_track", R"({"deck":0,"trackId":1})");
  auto set = must(r.h(), "start_recording", R"({"name":"Friday"})");
  r.open_set = set.value.i;
}

// Presses play while the disk fails: the deck plays and the play is kept.
HarnessSession::Answer press_play_then_stop(Rig& r) {
  r.press_from = now_ms();
  EXPECT_EQ(must(r.h(), "play_deck", R"({"deck":0})").text, "null");
  r.press_to = now_ms();
  auto status = must(r.h(), "deck_status", R"({"deck":0})");
  const JValue* playing = field(status.value, "playing");
  EXPECT_TRUE(playing && playing->b) << status.text;
  const std::string set = R"({"setId":)" + std::to_string(r.open_set) + "}";
  auto listed = r.h().call("recorded_set_plays", set);
  auto stopped = r.h().call("stop_recording", set);
  EXPECT_EQ(listed.text, stopped.text);  // the reading command names it too
  return stopped;
}

void plays_land(Rig& r) {
  const std::string set = R"({"setId":)" + std::to_string(r.open_set) + "}";
  EXPECT_EQ(must(r.h(), "stop_recording", set).text, "null");
  auto plays = must(r.h(), "recorded_set_plays", set);
  ASSERT_EQ(plays.value.kind, JValue::Kind::Array) << plays.text;
  ASSERT_EQ(plays.value.items.size(), 1u) << plays.text;
  const JValue& play = plays.value.items[0];
  EXPECT_EQ(field(play, "trackId")->i, 1);
  EXPECT_EQ(field(play, "deck")->i, 0);
  EXPECT_FALSE(field(play, "manual")->b);
  const int64_t at = field(play, "playedAt")->i;  // the press's own time
  EXPECT_GE(at, r.press_from);
  EXPECT_LE(at, r.press_to);
}

void imports_again(Rig& r) {
  auto a = must(r.h(), "import_collection", collection(3, "again"));
  EXPECT_EQ(a.text, R"({"tracks":3,"cues":3,"playlists":1,"items":1})");
}

void scans(Rig& r) {
  auto a = must(r.h(), "scan_library");
  const JValue* hashed = field(a.value, "hashed");
  EXPECT_TRUE(hashed && hashed->i == 3) << a.text;
  const JValue* failed = field(a.value, "hash_failed");
  EXPECT_TRUE(failed && failed->i == 0) << a.text;
}

std::string backup_args(Rig& r) {
  return R"({"targets":[")" + r.target("a.db").string() + R"("]})";
}

// A verified backup whose copy is a whole library with the live one's tracks.
void backs_up(Rig& r) {
  auto a = must(r.h(), "backup_library", backup_args(r));
  const JValue* results = field(a.value, "results");
  ASSERT_TRUE(results && results->items.size() == 1) << a.text;
  EXPECT_TRUE(field(results->items[0], "verified")->b) << a.text;
  const Contents copy = read_contents(r.target("a.db"));
  EXPECT_EQ(copy.integrity, "ok|\n");
  EXPECT_EQ(copy.rows, read_contents(r.db_file()).rows);
}

HarnessSession::Answer backup(Rig& r) {
  return r.h().call("backup_library", backup_args(r));
}

std::string verified_backup_of(Rig& r) {
  const auto size = fs::file_size(r.target("a.db"));
  return R"({"sourceBytes":)" + std::to_string(size) + R"(,"results":[{"path":")" +
         r.target("a.db").string() + R"(","verified":true,"bytes":)" + std::to_string(size) +
         R"(,"error":null}]})";
}

void earlier_backup(Rig& r) {
  import_three(r);
  std::ofstream(r.target("a.db"), std::ios::binary) << "the earlier backup";
}

// Ends the harness, closes the library cleanly, and starts the harness again on
// a disk that is read-only or whose reads fail: the start is refused with its
// reason. The next start, on the disk made whole, goes on with the case.
HarnessSession::Answer start_refused(Rig& r, Fault fault) {
  EXPECT_EQ(r.finish(), 0);
  // The last connection folds the log in and removes it.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(r.db_file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "SELECT COUNT(*) FROM track", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(fs::exists(r.db_file().string() + "-wal"));
  const bool read_only = fault == Fault::ReadOnlyStart;
  if (read_only) {
    EXPECT_TRUE(r.library_disk().remount(true)) << std::strerror(errno);
    r.start(false);
  } else {
    r.start(true, {"enable name=posix/io/rw/pread,failinfo=" + std::to_string(EIO)});
  }
  HarnessSession::Answer a;
  EXPECT_EQ(r.finish(), 101);
  a.text = r.h().stderr_text();
  if (read_only) {
    EXPECT_TRUE(r.library_disk().remount(false)) << std::strerror(errno);
  }
  r.start(false);
  return a;
}

std::vector<Case> cases() {
  return {
      {"import, library disk full", Fault::LibraryFull, nullptr,
       [](Rig& r) { return r.h().call("import_collection", collection(3, "full")); },
       "database or disk is full", imports_again},
      {"import, library disk nearly full", Fault::LibraryFull, nullptr,
       [](Rig& r) {
         const uint64_t free_before = r.library_disk().free_bytes();
         auto a = r.h().call("import_collection", collection(3000, "big"));
         // The log gave back the space the failed transaction took.
         EXPECT_GE(r.library_disk().free_bytes() + (64u << 10), free_before);
         return a;
       },
       "database or disk is full", imports_again, 512u << 10},
      {"import, every write failing", Fault::Fiu, nullptr,
       [](Rig& r) { return r.h().call("import_collection", collection(3, "eio")); },
       "disk I/O error", imports_again, 0, "posix/io/rw/pwrite", EIO},
      {"scan, library disk full", Fault::LibraryFull, import_three,
       [](Rig& r) { return r.h().call("scan_library"); }, "database or disk is full", scans},
      {"scan, library disk turned read-only", Fault::Fiu, import_three,
       [](Rig& r) { return r.h().call("scan_library"); }, "disk I/O error", scans, 0,
       "posix/io/rw/pwrite", EROFS},
      {"plays, library disk full", Fault::LibraryFull, start_set_with_a_loaded_deck,
       press_play_then_stop, "database or disk is full", plays_land},
      {"plays, every write failing", Fault::Fiu, start_set_with_a_loaded_deck, press_play_then_stop,
       "disk I/O error", plays_land, 0, "posix/io/rw/pwrite", EIO},
      {"backup to a healthy drive, library disk full", Fault::LibraryFull, earlier_backup, backup,
       "", backs_up, 0, nullptr, 0, verified_backup_of},
      {"backup to a healthy drive, library disk turned read-only", Fault::Fiu, earlier_backup,
       backup, "", backs_up, 0, "posix/io/rw/pwrite", EROFS, verified_backup_of},
      {"backup, target disk full", Fault::TargetFull, earlier_backup, backup, "", backs_up, 0,
       nullptr, 0,
       [](Rig& r) {
         EXPECT_EQ(slurp(r.target("a.db")), "the earlier backup");
         return R"({"sourceBytes":)" + std::to_string(fs::file_size(r.db_file())) +
                R"(,"results":[{"path":")" + r.target("a.db").string() +
                R"x(","verified":false,"bytes":0,"error":"write: No space left on device (os error 28)"}]})x";
       }},
      {"text file, target disk full", Fault::TargetFull, nullptr,
       [](Rig& r) {
         return r.h().call("write_text_file", R"({"path":")" + r.target("set.xml").string() +
                                                  R"(","contents":")" + std::string(100000, 'x') +
                                                  R"("})");
       },
       "No space left on device (os error 28)",
       [](Rig& r) {
         must(r.h(), "write_text_file",
              R"({"path":")" + r.target("set.xml").string() + R"(","contents":"<DJ_PLAYLISTS/>"})");
         EXPECT_EQ(slurp(r.target("set.xml")), "<DJ_PLAYLISTS/>");
       }},
      {"start-up, library disk read-only", Fault::ReadOnlyStart, import_three,
       [](Rig& r) { return start_refused(r, Fault::ReadOnlyStart); }, "", nullptr, 0, nullptr, 0,
       [](Rig& r) {
         return "could not open database: unable to open database file: " + r.db_file().string() +
                ": Read-only file system\n";
       }},
      {"start-up, library unreadable", Fault::UnreadableStart, import_three,
       [](Rig& r) { return start_refused(r, Fault::UnreadableStart); }, "", nullptr, 0, nullptr, 0,
       [](Rig& r) {
         return "could not open database: disk I/O error: " + r.db_file().string() +
                ": Input/output error\n";
       }},
  };
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Each case is a test of its own, so each has the whole time a test may take.
class FailingDisk : public ::testing::TestWithParam<Case> {};

TEST_P(FailingDisk, NamesTheFailureAndReportsOnlyWhatWasStored) {
  const Case& c = GetParam();
  const bool fiu = c.fault == Fault::Fiu || c.fault == Fault::UnreadableStart;
  if (fiu) {
    const std::string no_fiu = fiu_missing();
    if (!no_fiu.empty()) GTEST_SKIP() << no_fiu;
  }
  Rig rig;
  if (!rig.refused().empty()) GTEST_SKIP() << rig.refused();
  rig.start(fiu);
  if (c.prepare) c.prepare(rig);
  const Contents before = read_contents(rig.db_file());
  ASSERT_EQ(before.integrity, "ok|\n");
  const auto targets_before = names_in(rig.target_disk().path());

  const std::string fiu_point = c.fiu_point ? c.fiu_point : "";
  switch (c.fault) {
    case Fault::LibraryFull:
      rig.library_disk().fill(c.leave);
      break;
    case Fault::TargetFull:
      rig.target_disk().fill(0);
      break;
    case Fault::Fiu:
      rig.fiu("enable name=" + fiu_point + ",failinfo=" + std::to_string(c.fiu_errno));
      break;
    case Fault::ReadOnlyStart:
    case Fault::UnreadableStart:
      break;
  }

  const auto answer = c.act(rig);
  const std::string expected = c.expected ? c.expected(rig) : c.answer;
  EXPECT_EQ(answer.text, expected);

  // Whole, with the rows as they were (a verified backup changes no row either).
  const Contents after = read_contents(rig.db_file());
  EXPECT_EQ(after.integrity, "ok|\n");
  EXPECT_EQ(after.rows, before.rows);
  // Nothing half-written beside a target.
  auto targets_now = names_in(rig.target_disk().path());
  targets_now.erase(std::remove(targets_now.begin(), targets_now.end(), ".filler"),
                    targets_now.end());
  auto targets_wanted = targets_before;
  if (c.fault != Fault::TargetFull && !expected.empty() && expected[0] == '{' &&
      std::find(targets_wanted.begin(), targets_wanted.end(), "a.db") == targets_wanted.end()) {
    targets_wanted.push_back("a.db");
  }
  EXPECT_EQ(targets_now, targets_wanted);
  // The program answers the next command.
  EXPECT_TRUE(rig.h().call("library_stats").ok);

  switch (c.fault) {
    case Fault::LibraryFull:
      rig.library_disk().release();
      break;
    case Fault::TargetFull:
      rig.target_disk().release();
      break;
    case Fault::Fiu:
      rig.fiu("disable name=" + fiu_point);
      break;
    case Fault::ReadOnlyStart:
    case Fault::UnreadableStart:
      break;
  }
  if (c.once_back) c.once_back(rig);
  EXPECT_TRUE(rig.h().call("library_stats").ok);
  EXPECT_EQ(rig.finish(), 0) << rig.h().stderr_text();
  EXPECT_EQ(read_contents(rig.db_file()).integrity, "ok|\n");
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      name += *p;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingDisk, ::testing::ValuesIn(cases()), case_name);

// One value a second connection reads from a database file, or "NULL".
std::string query(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "(cannot open)";
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 60000);
    out.clear();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      out = std::string("(") + sqlite3_errmsg(db) + ")";
    } else {
      for (int rc; (rc = sqlite3_step(s)) == SQLITE_ROW;) {
        if (!out.empty()) out += '\n';
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          const unsigned char* t = sqlite3_column_text(s, c);
          if (c) out += '|';
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

std::string one_track_collection(const std::string& rel_path) {
  return R"({"payload":{"source":"one.xml","tracks":[{"rekordboxId":"one","title":"One",)"
         R"("durationMs":30000,"sampleRate":44100,"location":{"volumeKey":"letter:E",)"
         R"("relPath":")" +
         rel_path + R"("}}],"playlists":[]}})";
}

// The quit of the harness (the end of its input, as the window's close ends
// the loop) with two plays pressed that could not be written yet, while a scan
// holds the library's lock: its decode of "hang-here.wav" is stuck in a worker
// until the test ends that worker, once the harness only waits for the calls
// still running. Both plays are written at the quit itself, so their answers
// come before the scan's.
struct QuitCase {
  const char* name;
  bool fault;    // the library's writes fail (EIO) while the plays are pressed
  bool cleared;  // and the failure is gone by the quit
};

void PrintTo(const QuitCase& c, std::ostream* os) {
  *os << c.name;
}

class PlaysAtQuit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(PlaysAtQuit, AreWrittenIntoTheSetThatWasOpenOrNamed) {
  const QuitCase& c = GetParam();
  if (c.fault) {
    const std::string no_fiu = fiu_missing();
    if (!no_fiu.empty()) GTEST_SKIP() << no_fiu;
  }
  Rig rig;
  if (!rig.refused().empty()) GTEST_SKIP() << rig.refused();
  rig.start(c.fault, {}, {"--decoder-hang-on", "hang-here", "--decoder-timeout-ms", "3600000"});
  test::write_wav_s16(rig.music() / "hang-here.wav", 2, 44100,
                      test::sine_s16(44100 * 2, 44100, 330.0, {0.5, 0.5}));
  // The stuck file comes first, so the scan waits on it before it writes anything.
  const std::string tracks =
      R"({"payload":{"source":"q.xml","tracks":[)"
      R"({"rekordboxId":"h","title":"Stuck","durationMs":2000,"sampleRate":44100,)"
      R"("location":{"volumeKey":"letter:E","relPath":"hang-here.wav"}},)"
      R"({"rekordboxId":"t","title":"Tone","durationMs":5000,"sampleRate":44100,)"
      R"("location":{"volumeKey":"letter:E","relPath":"tone0.wav"}}],"playlists":[]}})";
  must(rig.h(), "import_collection", tracks);
  EXPECT_EQ(query(rig.db_file(), "UPDATE file SET state='present'"), "");
  must(rig.h(), "load_track", R"({"deck":0,"trackId":2})");
  must(rig.h(), "load_track", R"({"deck":1,"trackId":2})");
  const int64_t set = must(rig.h(), "start_recording", R"({"name":"Friday"})").value.i;

  pid_t stuck = -1;
  auto scan_and_wait = [&] {
    rig.h().send(R"({"id":"scan","cmd":"scan_library","args":{}})"
                 "\n");
    stuck = test::wait_for_a_hung_worker(rig.h().pid());
  };
  int64_t from = 0, to = 0;
  if (c.fault) {
    rig.fiu("enable name=posix/io/rw/pwrite,failinfo=" + std::to_string(EIO));
    from = now_ms();
    for (const char* deck : {R"({"deck":0})", R"({"deck":1})"}) {
      EXPECT_EQ(must(rig.h(), "play_deck", deck).text, "null");
    }
    to = now_ms();
    // Both are kept: the reading command names the failed write.
    EXPECT_EQ(rig.h().call("list_recorded_sets").text, "disk I/O error");
    scan_and_wait();
    if (c.cleared) rig.fiu("disable name=posix/io/rw/pwrite");
  } else {
    scan_and_wait();
    // Queued behind the scan: their answers wait for the write.
    from = now_ms();
    rig.h().send(R"({"id":"a","cmd":"play_deck","args":{"deck":0}})"
                 "\n"
                 R"({"id":"b","cmd":"play_deck","args":{"deck":1}})"
                 "\n");
    must(rig.h(), "deck_status", R"({"deck":1})");  // both presses were delivered
    to = now_ms();
  }
  rig.h().close_input();
  test::wait_for_main_thread_to_wait(rig.h().pid());
  // Read while the scan still holds the lock.
  const std::string plays =
      query(rig.db_file(),
            "SELECT recorded_set_id, deck, track_id, manual, played_at FROM recorded_set_play "
            "ORDER BY deck");
  ASSERT_EQ(::kill(stuck, SIGKILL), 0);  // the scan goes on, and ends
  std::vector<std::string> answers;
  for (std::string line; !(line = rig.h().next_line()).empty();) {
    answers.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(rig.finish(), 0);
  const std::vector<std::string> in_order =
      c.fault ? std::vector<std::string>{R"({"id":"scan")"}
              : std::vector<std::string>{R"({"id":"a")", R"({"id":"b")", R"({"id":"scan")"};
  EXPECT_EQ(answers, in_order);
  const std::string err = rig.h().stderr_text();
  if (c.fault && !c.cleared) {
    EXPECT_EQ(err,
              "[recording] 2 plays could not be written before the program ended: disk I/O "
              "error\n");
    EXPECT_EQ(plays, "");
    EXPECT_EQ(query(rig.db_file(), "SELECT COUNT(*) FROM recorded_set_play"), "0");
    return;
  }
  EXPECT_EQ(err.find("[recording]"), std::string::npos) << err;
  const std::string s = std::to_string(set);
  ASSERT_EQ(std::count(plays.begin(), plays.end(), '\n'), 1) << plays;
  const std::string first = plays.substr(0, plays.find('\n'));
  const std::string second = plays.substr(plays.find('\n') + 1);
  for (const auto& [row, deck] : {std::pair{first, "0"}, std::pair{second, "1"}}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(row.rfind(s + "|" + deck + "|2|0|", 0), 0u);
    const int64_t at = std::stoll(row.substr(row.rfind('|') + 1));  // the press's own time
    EXPECT_GE(at, from);
    EXPECT_LE(at, to);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaysAtQuit,
    ::testing::Values(QuitCase{"queued_behind_a_scan", false, false},
                      QuitCase{"kept_after_a_failed_write_that_cleared", true, true},
                      QuitCase{"kept_while_the_writes_still_fail", true, false}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// A read of the file that the medium cuts short a few seconds in (the decode
// workers' reads fail with EIO once ten have gone through, as long as the
// fault file exists): what the analysers did not find in that part is not
// remembered, and the next scan, with the medium whole, looks again.
TEST(CutShortRead, IsNotRememberedAsFindingNothing) {
  const std::string no_fiu = fiu_missing();
  if (!no_fiu.empty()) GTEST_SKIP() << no_fiu;
  Rig rig;
  if (!rig.refused().empty()) GTEST_SKIP() << rig.refused();
  const fs::path fault = rig.scratch() / "reads-fail";
  std::ofstream(fault) << "on";
  rig.start(true, {}, {},
            {"/usr/bin/env",
             std::string("LD_PRELOAD=/usr/lib/fiu/fiu_run_preload.so "
                         "/usr/lib/fiu/fiu_posix_preload.so ") +
                 VESKO_FAIL_READS_PRELOAD,
             "VESKO_FAIL_READS_AFTER=10", "VESKO_FAIL_READS_WHILE=" + fault.string()});
  // Ten seconds of silence, then a tone: ten reads of 64 KiB hold about
  // 3.7 s of it, all silence, where no analyser finds anything.
  std::vector<int16_t> audio(size_t{44100} * 2 * 10, 0);
  const auto tone = test::sine_s16(44100 * 20, 44100, 440.0, {0.5, 0.5});
  audio.insert(audio.end(), tone.begin(), tone.end());
  test::write_wav_s16(rig.music() / "flaky.wav", 2, 44100, audio);
  must(rig.h(), "import_collection", one_track_collection("flaky.wav"));

  auto first = must(rig.h(), "scan_library");
  // The part read was answered as audio: neither the file nor its fingerprint failed.
  EXPECT_EQ(field(first.value, "hash_failed")->i, 0) << first.text;
  EXPECT_EQ(field(first.value, "gain_measured")->i, 0) << first.text;
  EXPECT_EQ(query(rig.db_file(), "SELECT COUNT(*) FROM analysis_miss"), "0");
  EXPECT_EQ(query(rig.db_file(), "SELECT hash_state != 'failed' FROM track"), "1");

  fs::remove(fault);
  auto second = must(rig.h(), "scan_library");
  EXPECT_EQ(field(second.value, "gain_measured")->i, 1) << second.text;
  EXPECT_EQ(field(second.value, "energy_rated")->i, 1) << second.text;
  EXPECT_EQ(
      query(rig.db_file(), "SELECT gain_db IS NOT NULL, energy_rating IS NOT NULL FROM analysis"),
      "1|1");
  EXPECT_EQ(rig.finish(), 0) << rig.h().stderr_text();
}

// The snapshot a backup takes when the library's disk refuses the checkpoint,
// of a library past SQLite's 1 GiB cap for in-memory databases: the copy is
// whole, and holds the log's last commit.
TEST(SnapshotBackup, CopiesALibraryLargerThanOneGibibyte) {
  const std::string no_fiu = fiu_missing();
  if (!no_fiu.empty()) GTEST_SKIP() << no_fiu;
  test::ScratchDir dir;
  const fs::path data = dir / "studio.vesko.deck";
  const fs::path db_file = data / "library.db";
  const fs::path fifo = dir / "fiu";
  auto start = [&] {
    return std::make_unique<HarnessSession>(
        data, std::vector<std::string>{}, dir / "harness-err.txt",
        std::vector<std::string>{kFiuRun, "-x", "-f", fifo.string()}, VESKO_FIU_HARNESS_PATH);
  };
  {
    auto h = start();
    must(*h, "library_stats");
    EXPECT_EQ(h->finish(), 0);
  }
  // 1100 blobs of 1 MiB, written without the log and folded in at once.
  EXPECT_EQ(query(db_file, "PRAGMA journal_mode=DELETE; "), "delete");
  EXPECT_EQ(query(db_file, "CREATE TABLE ballast (b BLOB)"), "");
  EXPECT_EQ(query(db_file,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
                  "INSERT INTO ballast SELECT zeroblob(1048576) FROM n"),
            "");
  EXPECT_EQ(query(db_file, "PRAGMA journal_mode=WAL"), "wal");
  ASSERT_GT(fs::file_size(db_file), uint64_t{1} << 30);

  auto h = start();
  // The last commit is only in the log when the disk starts refusing writes.
  const int64_t set = must(*h, "start_recording", R"({"name":"Big"})").value.i;
  ASSERT_TRUE(test::run_program({kFiuCtrl, "-f", fifo.string(), "-c",
                                 "enable name=posix/io/rw/pwrite,failinfo=" + std::to_string(EROFS),
                                 std::to_string(h->pid())}));
  const fs::path copy = dir / "copy.db";
  auto a = must(*h, "backup_library", R"({"targets":[")" + copy.string() + R"("]})");
  const JValue* results = field(a.value, "results");
  ASSERT_TRUE(results && results->items.size() == 1) << a.text;
  EXPECT_TRUE(field(results->items[0], "verified")->b) << a.text;
  EXPECT_GT(field(a.value, "sourceBytes")->i, int64_t{1} << 30) << a.text;
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(copy)), field(a.value, "sourceBytes")->i);
  EXPECT_EQ(query(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(copy, "SELECT COUNT(*), SUM(length(b)) FROM ballast"), "1100|1153433600");
  EXPECT_EQ(query(copy, "SELECT id, name FROM recorded_set"), std::to_string(set) + "|Big");

  // With no room left in its memory for a copy, the snapshot says so, and the
  // verified copy stays as it was.
  const auto copied = fs::last_write_time(copy);
  std::ifstream status("/proc/" + std::to_string(h->pid()) + "/status");
  uint64_t vm_kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
  }
  ASSERT_GT(vm_kib, 0u);
  const rlimit room{(vm_kib << 10) + (256u << 20), (vm_kib << 10) + (256u << 20)};
  ASSERT_EQ(::prlimit(h->pid(), RLIMIT_AS, &room, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(h->call("backup_library", R"({"targets":[")" + copy.string() + R"("]})").text,
            "read source database: not enough memory for a copy of the library (" +
                std::to_string(field(a.value, "sourceBytes")->i) + " bytes)");
  EXPECT_EQ(fs::last_write_time(copy), copied);
  EXPECT_EQ(query(copy, "SELECT COUNT(*) FROM ballast"), "1100");
  EXPECT_EQ(h->finish(), 0) << h->stderr_text();
}

}  // namespace
}  // namespace vesko
