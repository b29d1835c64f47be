// The harness killed with SIGKILL at random points of the long writing commands.
// After every kill the next start must find a sound library: integrity "ok",
// every row committed before the kill still there, and the killed command's
// change either whole or absent. VESKO_KILL_RUNS sets the kills per command
// (scripts/fuzz raises it); the delays are spread over the command's own run
// time, measured first on an uninterrupted copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/library.hpp"
#include "support/audio_fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/scratch_dir.hpp"

// posix_spawn takes the child's environment as an argument, and POSIX leaves the declaration of
// environ to the program.
extern char** environ;

namespace vesko {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// atoi gives 0 for text that does not start with a number, so an unset, zero, negative or
// unreadable value falls back to 5 and a run has at least one kill.
int kill_runs() {
  const char* env = std::getenv("VESKO_KILL_RUNS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 5;
}

// The harness with one request in flight, killable at any moment.
class KillableHarness {
 public:
  // Starts the child with its standard input and output on two pipes. A failed pipe or spawn
  // throws, so a constructed object has a started child and holds the parent's end of each pipe.
  KillableHarness(const fs::path& data_dir, const fs::path& volumes) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_s = {VESKO_HARNESS_PATH, "--data-dir", data_dir.string(),
                                       "--volumes", volumes.string()};
    std::vector<char*> argv;
    // argv points into the strings of argv_s, so argv_s must not be changed or destroyed before
    // posix_spawn has returned. The null pointer ends the list.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they are added: its pipe ends become
    // descriptors 0 and 1, then the parent's ends are closed. If the child kept to_child[1], it
    // would hold its own input open and could not see end of file there.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With from_child[1] still open here, read_line would
    // get no end of file from a dead child and would wait out its whole timeout.
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) throw std::runtime_error("cannot start the harness");
    in_ = to_child[1];
    out_ = from_child[0];
  }
  // After run_once has killed the child, kill_now does nothing here. When an exception leaves
  // run_once early, this is the call that ends and reaps the child.
  ~KillableHarness() {
    kill_now();
    close(in_);
    close(out_);
  }

  // write may accept just part of the text, so the loop goes on from where it stopped. An import
  // of 1500 tracks is several hundred kilobytes, more than a Linux pipe holds by default, so send
  // blocks until the child has read most of it.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write to the harness failed");
      done += static_cast<size_t>(n);
    }
  }
  // One answer line, or empty when none came within the time.
  std::string read_line(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so an answer that arrives in many pieces still shares a single
    // timeout.
    const auto until = Clock::now() + timeout;
    for (;;) {
      // The buffer is searched before polling, because an earlier read may already have brought in
      // this line. Whatever follows the newline stays in buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
      // out again and ends the loop once it is used up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // End of file and read errors also give the empty string, so callers cannot tell a dead
      // child from a slow one, but a dead one is noticed at once.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Can be called repeatedly, since pid_ becomes -1 after the first kill. The guard matters: kill
  // with 0 or -1 addresses whole sets of processes. waitpid blocks until the child is gone, so its
  // file locks are released and it writes nothing more when the caller reopens the library.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The library as the next start opens it.
class Reopened {
 public:
  // A library that does not open throws. GoogleTest reports that as a failed test, except in the
  // backup check, which catches it and turns it into a fault text.
  explicit Reopened(const fs::path& dir) {
    auto conn = open_library(dir);
    if (!conn.ok()) throw std::runtime_error("next start failed: " + conn.error());
    db_ = std::make_unique<Db>(std::move(conn.value()));
  }
  // Meant for queries that give one number. stoll throws on an empty result and stops at the first
  // comma if there are several rows.
  int64_t scalar(const std::string& sql) { return std::stoll(text(sql)); }
  // Joins the first column of all rows with commas, so rows 3, 1 and 2 give "3,1,2", the form the
  // reorder check takes apart. A sound database answers the integrity check with the single row
  // "ok", so any list of problems differs from it.
  std::string text(const std::string& sql) {
    // The guard lives until the return, which keeps the connection locked while the statement is
    // being stepped.
    auto g = db_->lock();
    if (!g.ok()) throw std::runtime_error(g.error());
    auto s = g->conn().prepare_uncached(sql);
    if (!s.ok()) throw std::runtime_error(s.error() + " in " + sql);
    std::string out;
    for (;;) {
      auto row = s->step();
      if (!row.ok()) throw std::runtime_error(row.error() + " in " + sql);
      if (!row.value()) break;
      if (!out.empty()) out += ",";
      out += s->text(0);
    }
    return out;
  }

 private:
  std::unique_ptr<Db> db_;
};

// args is pasted in unchanged and must already be valid JSON. The id can be fixed because run_once
// reads the start-up answer before it sends the next request.
std::string request(const std::string& cmd, const std::string& args) {
  return "{\"id\":1,\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
}

// A collection of `tracks` tracks on volume E with two cues each and one crate
// holding them all, under `source`.
std::string payload(const std::string& source, int tracks, int first = 0) {
  // The fields of a track follow from its number: 10000 gives title "Track 10000", artist "A4"
  // (10000 % 17), bpm 122 (118 + 10000 % 12), key "C" and file Music/t10000.wav. A different
  // `first` keeps a later import's ids and paths apart from those of the base, so it adds tracks
  // instead of meeting existing ones.
  std::string t, refs;
  for (int i = first; i < first + tracks; ++i) {
    const std::string id = std::to_string(i);
    if (i > first) {
      t += ",";
      refs += ",";
    }
    t +=
        "{\"rekordboxId\":\"" + id + "\",\"title\":\"Track " + id + "\",\"artist\":\"A" +
        std::to_string(i % 17) + "\",\"durationMs\":30000,\"bpm\":" + std::to_string(118 + i % 12) +
        ",\"key\":\"" + (i % 2 ? "Am" : "C") + "\",\"location\":{\"volumeKey\":\"letter:E\"," +
        "\"relPath\":\"Music/t" + id + ".wav\"},\"grid\":[{\"atMs\":0,\"bpm\":124.0,\"beat\":1}]," +
        "\"cues\":[{\"kind\":\"hot\",\"slot\":0,\"positionMs\":100.0},{\"kind\":\"memory\"," +
        "\"positionMs\":2000.0}]}";
    // The crate names its tracks by rekordboxId, in the same order as the track list.
    refs += "{\"rekordboxId\":\"" + id + "\"}";
  }
  return "{\"source\":\"" + source + "\",\"tracks\":[" + t + "],\"playlists\":[{\"name\":\"Crate " +
         source + "\",\"kind\":\"list\",\"children\":[],\"tracks\":[" + refs + "]}]}";
}

// One command to kill: a library made once, the request, and the check of the
// reopened library after each kill (and after the uninterrupted run).
struct KillCase {
  // Also the seed for the kill delays, so each command has its own sequence.
  std::string name;
  std::function<void(test::HarnessSession&, const fs::path& volume)> prepare;
  // Called once. The resulting line is sent to every copy, and the row ids in it stay right
  // because all copies come from the same base.
  std::function<std::string(Reopened&)> request;  // from the prepared library
  // Snapshot of what must survive, taken from the prepared library.
  std::function<std::string(Reopened&)> before;
  // Fails the test (returns a fault text) when the reopened library is wrong.
  std::function<std::string(Reopened&, const std::string& before)> check;
};

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = scratch_.path() / "volume";
    fs::create_directories(volume_ / "Music");
    volumes_file_ = scratch_.path() / "volumes.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a harness reads it. Drive E is the scratch volume, where the paths of payload lead.
    std::ofstream(volumes_file_) << "[{\"letter\":\"E\",\"label\":\"MUSIC\",\"root\":\""
                                 << volume_.string() << "\"}]";
  }

  // Prepares one base library, then gives each run its own copy of it, so a kill cannot affect the
  // library of the next one. The same check judges the uninterrupted run and the killed ones.
  void run(const KillCase& c) {
    const fs::path base = scratch_.path() / "base";
    {
      test::HarnessSession s(base, {"--volumes", volumes_file_.string()},
                             scratch_.path() / "prepare.err");
      c.prepare(s, volume_);
      // The harness must have ended cleanly before base is opened and copied, or the copies could
      // catch it in the middle of a write.
      ASSERT_EQ(s.finish(), 0);
    }
    std::string line, before;
    {
      // The block ends before the copying starts, so this process no longer has base open by then.
      Reopened lib(base);
      line = c.request(lib);
      before = c.before(lib);
    }

    // The uninterrupted run: its time spreads the kills, and its end state
    // must pass the same check.
    const fs::path full = scratch_.path() / "full";
    fs::copy(base, full, fs::copy_options::recursive);
    const double full_ms = run_once(full, line, std::nullopt);
    // run_once gives -1 for a failed run. Without a real duration there is no range to draw the
    // delays from, so the case stops here.
    ASSERT_GT(full_ms, 0) << c.name << ": the uninterrupted run did not answer";
    {
      Reopened lib(full);
      EXPECT_EQ(lib.text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(c.check(lib, before), "") << c.name << " after the uninterrupted run";
    }

    // The seed comes from the name, so the same fractions of the run time are drawn again with the
    // same standard library, while the delays themselves scale with the measured time. The range
    // goes a tenth past the end: a 200 ms command is killed between 0 and 220 ms, so some kills
    // can fall after the change is complete.
    std::mt19937 rng(std::hash<std::string>{}(c.name));
    std::uniform_real_distribution<double> at(0, full_ms * 1.1);
    const int runs = kill_runs();
    for (int i = 0; i < runs; ++i) {
      const fs::path dir = scratch_.path() / ("kill" + std::to_string(i));
      fs::copy(base, dir, fs::copy_options::recursive);
      const double delay = at(rng);
      run_once(dir, line, delay);
      Reopened lib(dir);
      EXPECT_EQ(lib.text("PRAGMA integrity_check"), "ok") << c.name << " killed at " << delay;
      EXPECT_EQ(c.check(lib, before), "") << c.name << " killed at " << delay << " ms";
      // lib still has its database open here. POSIX allows that, and the space is freed when lib
      // closes, so many kills do not pile up copies.
      fs::remove_all(dir);
    }
    std::printf("%s: %d kills within its %.0f ms run\n", c.name.c_str(), runs, full_ms);
  }

  // Answers the command's time in ms when it ran to its answer (no kill).
  double run_once(const fs::path& dir, const std::string& line, std::optional<double> kill_at) {
    // Should anything below throw, the destructor of h still kills the child.
    KillableHarness h(dir, volumes_file_);
    // Wait for start-up, so the delay counts from the command's own start.
    h.send(request("deck_status", "{}"));
    if (h.read_line(std::chrono::seconds(60)).empty()) throw std::runtime_error("no start");
    const auto start = Clock::now();
    h.send(line);
    // The sleep begins once send has handed over the whole line, and it is cut to whole
    // microseconds: a delay of 12.3456 ms sleeps for 12345.
    if (kill_at) {
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(*kill_at * 1000)));
      h.kill_now();
      return -1;
    }
    const std::string answer = h.read_line(std::chrono::seconds(240));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // An error answer or none at all counts as a failure of the test, and the -1 then stops run at
    // its assertion.
    if (answer.find("\"ok\"") == std::string::npos) {
      ADD_FAILURE() << "uninterrupted run answered: " << answer.substr(0, 300);
      return -1;
    }
    // Even the uninterrupted run ends in SIGKILL, right after the answer. The check that follows
    // therefore needs the answered change to be there without an orderly shutdown.
    h.kill_now();
    return ms;
  }

  fs::path volume_, volumes_file_;
  test::ScratchDir scratch_;
};

constexpr int kBaseTracks = 600;

void import_base(test::HarnessSession& s) {
  auto a = s.call("import_collection", "{\"payload\":" + payload("base", kBaseTracks) + "}");
  if (!a.ok) throw std::runtime_error("base import: " + a.text);
}

// What every kill must leave untouched: the base import's rows.
std::string base_rows(Reopened& lib) {
  // Gives tracks/cues/files/titles, starting "600/1200/" for the base import. The inner query
  // sorts before group_concat joins, so the titles come in id order. They contain neither '/' nor
  // '|', which lets the checks cut the text at those characters.
  return lib.text(
      "SELECT count(*) || '/' || (SELECT count(*) FROM cue) || '/' || "
      "(SELECT count(*) FROM file) || '/' || (SELECT group_concat(title) FROM "
      "(SELECT title FROM track WHERE id <= 50 ORDER BY id)) FROM track");
}

std::string crate_order(Reopened& lib, int64_t crate) {
  // Ties in rank are settled by id, so two reads of an unchanged crate give the same text.
  return lib.text("SELECT track_id FROM playlist_item WHERE playlist_id = " +
                  std::to_string(crate) + " AND deleted_at IS NULL ORDER BY rank, id");
}

int64_t first_crate(Reopened& lib) {
  return lib.scalar("SELECT min(id) FROM playlist WHERE kind = 'list'");
}

// The crate's order after a reorder command: the old one or exactly the new one.
KillCase reorder_case(const std::string& command) {
  KillCase c;
  c.name = command;
  c.prepare = [](test::HarnessSession& s, const fs::path&) { import_base(s); };
  c.request = [command](Reopened& lib) {
    const int64_t crate = first_crate(lib);
    std::string order = crate_order(lib, crate);
    // Reversed: every entry moves.
    std::vector<std::string> ids;
    // Splits at the commas. For "11,12,13" p is 0, 3 and 6; the last search finds no comma, q
    // becomes the length 8, and p = 9 ends the loop.
    for (size_t p = 0, q; p <= order.size(); p = q + 1) {
      q = order.find(',', p);
      if (q == std::string::npos) q = order.size();
      ids.push_back(order.substr(p, q - p));
    }
    std::string reversed;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      reversed += (reversed.empty() ? "" : ",") + *it;
    return request(command, "{\"playlistId\":" + std::to_string(crate) + ",\"orderedTrackIds\":[" +
                                reversed + "]}");
  };
  c.before = [](Reopened& lib) {
    return base_rows(lib) + "|" + crate_order(lib, first_crate(lib));
  };
  c.check = [](Reopened& lib, const std::string& before) -> std::string {
    const std::string old_order = before.substr(before.find('|') + 1);
    const std::string now = crate_order(lib, first_crate(lib));
    if (base_rows(lib) != before.substr(0, before.find('|'))) return "base rows changed";
    if (now == old_order) return "";
    std::string reversed;
    // Builds the reversed order from the back of the old one. For "11,12,13" it takes "13" from
    // position 6, "12" from 3 and "11" from 0, where end becomes 0 and the loop stops. The result
    // must match the list that the request asked for.
    for (size_t end = old_order.size(); end > 0;) {
      size_t start = old_order.rfind(',', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      reversed += (reversed.empty() ? "" : ",") + old_order.substr(start, end - start);
      end = start == 0 ? 0 : start - 1;
    }
    return now == reversed ? "" : "half-applied reorder: " + now.substr(0, 200);
  };
  return c;
}

constexpr int kMoreTracks = 1500;

TEST_F(KillTest, ImportCollection) {
  KillCase c;
  c.name = "import_collection";
  c.prepare = [](test::HarnessSession& s, const fs::path&) { import_base(s); };
  c.request = [](Reopened&) {
    // Numbers from 10000 up are clear of the base tracks 0 to 599, so a complete import adds
    // exactly 1500.
    return request("import_collection",
                   "{\"payload\":" + payload("more", kMoreTracks, 10000) + "}");
  };
  c.before = base_rows;
  c.check = [](Reopened& lib, const std::string& before) -> std::string {
    const int64_t tracks = lib.scalar("SELECT count(*) FROM track");
    const int64_t cues = lib.scalar("SELECT count(*) FROM cue");
    const int64_t crates = lib.scalar("SELECT count(*) FROM playlist");
    // Tracks, cues and crates must agree on one side: 600, 1200 and 1, or 2100, 4200 and 2. Any
    // mixture, such as all the tracks without their crate, is half an import.
    const bool none = tracks == kBaseTracks && cues == 2 * kBaseTracks && crates == 1;
    const bool all = tracks == kBaseTracks + kMoreTracks &&
                     cues == 2 * (kBaseTracks + kMoreTracks) && crates == 2;
    if (!none && !all) return "half an import: " + std::to_string(tracks) + " tracks";
    // The full text of base_rows cannot be compared, as its counts may rightly have grown. Just
    // the titles after the last '/' must be the same.
    if (lib.text("SELECT group_concat(title) FROM (SELECT title FROM track WHERE id <= 50 "
                 "ORDER BY id)") != before.substr(before.rfind('/') + 1))
      return "base titles changed";
    return "";
  };
  run(c);
}

TEST_F(KillTest, ScanLibrary) {
  KillCase c;
  c.name = "scan_library";
  c.prepare = [](test::HarnessSession& s, const fs::path& volume) {
    // A few real files among many missing ones: the scan decodes and analyses
    // these, and marks the rest missing.
    for (int i = 0; i < 6; ++i) {
      // The names t0.wav to t5.wav are the paths of the first six base tracks. Each file is 20
      // seconds long, and the tones run from 220 to 1320 Hz, so no two are alike.
      test::write_wav_s16(volume / "Music" / ("t" + std::to_string(i) + ".wav"), 1, 22050,
                          test::sine_s16(22050 * 20, 22050, 220.0 * (i + 1), {0.5}));
    }
    import_base(s);
  };
  c.request = [](Reopened&) { return request("scan_library", "{}"); };
  c.before = base_rows;
  c.check = [](Reopened& lib, const std::string& before) -> std::string {
    // The count of file rows is part of this text, so a scan may change the state of a file but
    // not add or drop a row.
    if (base_rows(lib) != before) return "rows changed: " + base_rows(lib);
    // A file is either still unchecked or fully marked; no state outside the set.
    if (lib.scalar("SELECT count(*) FROM file WHERE state NOT IN ('present','missing','dead')"))
      return "a file in an unknown state";
    return "";
  };
  run(c);
}

TEST_F(KillTest, SaveSetPlanItems) {
  auto items = [](int n, int start_offset) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      // Track ids run from 1 to 600 and start over, so item 600 uses track 1 again and 4000 items
      // need no more tracks than the base has.
      out += (i ? "," : "") + std::string("{\"trackId\":") + std::to_string(1 + i % kBaseTracks) +
             ",\"deck\":" + std::to_string(i % 2) +
             ",\"startMs\":" + std::to_string(start_offset + i * 1000) +
             ",\"gainDb\":0.5,\"eqLowDb\":-1.0,\"eqMidDb\":0.0,\"eqHighDb\":1.0}";
    }
    return "[" + out + "]";
  };
  KillCase c;
  c.name = "save_set_plan_items";
  c.prepare = [items](test::HarnessSession& s, const fs::path&) {
    import_base(s);
    auto plan = s.call("create_set_plan", "{\"name\":\"Friday\"}");
    if (!plan.ok) throw std::runtime_error(plan.text);
    // The answer to create_set_plan is pasted in as the plan id. The offset of 7 gives the old
    // list a different sum from any list starting at 0: 300 items make "300:44852100.0".
    auto saved = s.call("save_set_plan_items",
                        "{\"planId\":" + plan.text + ",\"items\":" + items(300, 7) + "}");
    if (!saved.ok) throw std::runtime_error(saved.text);
  };
  c.request = [items](Reopened& lib) {
    return request("save_set_plan_items",
                   "{\"planId\":" + lib.text("SELECT min(id) FROM set_plan") +
                       ",\"items\":" + items(4000, 0) + "}");
  };
  // Count and sum together identify the list. total() gives a floating-point number, hence the
  // ".0", and 0.0 for no rows, so a plan whose old items went without new ones coming in reads
  // "0:0.0" and fails.
  auto live = [](Reopened& lib) {
    return lib.text(
        "SELECT count(*) || ':' || total(start_ms) FROM set_plan_item WHERE deleted_at IS NULL");
  };
  c.before = [live](Reopened& lib) { return base_rows(lib) + "|" + live(lib); };
  c.check = [live](Reopened& lib, const std::string& before) -> std::string {
    if (base_rows(lib) != before.substr(0, before.find('|'))) return "base rows changed";
    const std::string now = live(lib);
    const std::string old_items = before.substr(before.find('|') + 1);
    // The new list: 4000 items starting at 0, 1000 ms apart.
    if (now == old_items || now == "4000:7998000000.0") return "";
    return "half-applied plan save: " + now;
  };
  run(c);
}

TEST_F(KillTest, HarmonizeApply) {
  run(reorder_case("harmonize_apply"));
}

TEST_F(KillTest, EnergyArcApply) {
  run(reorder_case("energy_arc_apply"));
}

TEST_F(KillTest, BackupLibrary) {
  KillCase c;
  c.name = "backup_library";
  // Lies outside the library directory, so it is not copied with it: all runs write to this one
  // path, and each starts from the backup the run before it left there.
  const fs::path target = scratch_.path() / "library-backup.db";
  c.prepare = [target](test::HarnessSession& s, const fs::path&) {
    import_base(s);
    // An earlier verified backup at the target, then a library grown well
    // past it, so the new copy takes a while to write and read back.
    auto first = s.call("backup_library", "{\"targets\":[\"" + target.string() + "\"]}");
    if (!first.ok || first.text.find("\"verified\":true") == std::string::npos)
      throw std::runtime_error("first backup: " + first.text);
    for (int i = 0; i < 2; ++i) {
      // Two imports of 3000 on top of 600 make 6600 tracks. The second starts at 23000, right
      // after the first one's last number, 22999.
      auto a = s.call(
          "import_collection",
          "{\"payload\":" + payload("grow" + std::to_string(i), 3000, 20000 + i * 3000) + "}");
      if (!a.ok) throw std::runtime_error(a.text);
    }
  };
  c.request = [target](Reopened&) {
    return request("backup_library", "{\"targets\":[\"" + target.string() + "\"]}");
  };
  c.before = [](Reopened& lib) { return std::to_string(lib.scalar("SELECT count(*) FROM track")); };
  c.check = [target](Reopened& lib, const std::string& before) -> std::string {
    if (std::to_string(lib.scalar("SELECT count(*) FROM track")) != before)
      return "library changed";
    // Whatever sits at the target is a whole library: the earlier backup or the new one.
    std::error_code ec;
    // A verified backup was there before the first run, so a moment without a file at the target
    // would be a loss, even if the new copy was on its way.
    if (!fs::exists(target, ec)) return "the earlier backup is gone";
    const fs::path copy_dir = target.parent_path() / "check-backup";
    fs::remove_all(copy_dir, ec);
    fs::create_directories(copy_dir);
    // Reopened takes a directory and expects library.db in it. Opening a copy also keeps the check
    // from touching the target that the next run starts from.
    fs::copy_file(target, copy_dir / "library.db");
    std::string fault;
    try {
      Reopened backup(copy_dir);
      const std::string integrity = backup.text("PRAGMA integrity_check");
      const int64_t tracks = backup.scalar("SELECT count(*) FROM track");
      // Either 600 tracks, the earlier backup, or the library's own 6600 are whole. Another number
      // means a copy that stopped partway.
      if (integrity != "ok")
        fault = "backup target is damaged: " + integrity.substr(0, 200);
      else if (tracks != kBaseTracks && std::to_string(tracks) != before)
        fault = "backup target holds " + std::to_string(tracks) + " tracks";
    } catch (const std::exception& e) {
      fault = std::string("backup target does not open: ") + e.what();
    }
    fs::remove_all(copy_dir, ec);
    return fault;
  };
  run(c);
}

}  // namespace
}  // namespace vesko
