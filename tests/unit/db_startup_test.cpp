// Start-up of the program itself: where the library goes and how failures end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/library.hpp"
#include "support/scratch_dir.hpp"

// These tests cover start-up from outside and from inside. The Startup tests launch the built
// program as a child process with a chosen environment, then check its exit status, its standard
// error and the files in a scratch directory. The AppDataDir test calls app_data_dir directly in
// this process and changes the environment with setenv. Between them they fix where the library
// goes, which permissions its directory gets, and that a failed start ends with one line of text
// and leaves existing files as they were.
extern char** environ;

namespace vesko {
namespace {

namespace fs = std::filesystem;

// A status of -1 means the program did not start or was ended by a signal. Exit codes run from 0
// to 255, so it cannot be mistaken for one.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the program with `env` laid over this process's environment (a null
// value removes the variable), capturing standard error.
Outcome run_program(const std::map<std::string, const char*>& env, const fs::path& err_file) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    // The name is the part before '=', so "HOME=/home/u" is dropped when env has HOME. Overridden
    // names are added once below, and those with a null value stay out.
    if (!env.count(v.substr(0, v.find('=')))) vars.push_back(v);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // These pointers refer to the strings inside vars, so vars must not change until posix_spawn has
  // returned.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Standard input is empty, so the program cannot wait for input from the terminal running the
  // tests.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string program = VESKO_PROGRAM_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  Outcome out;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return out;
  int status = 0;
  // Waiting first means the error file is complete when it is read.
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  out.err = ss.str();
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Startup, FirstStartMakesAPrivateDataDirAndTheLibrary) {
  test::ScratchDir dir;
  auto out = run_program({{"XDG_DATA_HOME", dir.path().c_str()}}, dir / "stderr");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  const fs::path data = dir / "studio.vesko.deck";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, so the directory must be open to
  // its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(data / "library.db"));

  // A relative XDG_DATA_HOME is not usable: the home directory's share folder is.
  auto again =
      run_program({{"XDG_DATA_HOME", "relative/dir"}, {"HOME", dir.path().c_str()}}, dir / "e2");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::is_regular_file(dir / ".local/share/studio.vesko.deck/library.db"));
  // The parent .local did not exist either, and it gets the same private mode as the data
  // directory.
  ASSERT_EQ(::stat((dir / ".local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Startup, FailuresEndTheProgramWith101AndTheirMessage) {
  struct Case {
    const char* name;
    // Prepares the scratch directory; returns the XDG_DATA_HOME to start with.
    std::function<fs::path(const fs::path&)> prepare;
    const char* message_start;
    const char* untouched;  // a file, relative to the scratch directory, that must not change
    // Ends the message, after the scratch directory: the library's file it names.
    const char* names = nullptr;
  };
  const std::string not_a_db = "This is a set list, not a database.\n" + std::string(600, 'x');
  const Case cases[] = {
      {"not a database",
       [&](const fs::path& d) {
         fs::create_directories(d / "studio.vesko.deck");
         std::ofstream(d / "studio.vesko.deck/library.db", std::ios::binary) << not_a_db;
         return d;
       },
       "failed to apply schema: file is not a database: ", "studio.vesko.deck/library.db",
       "/studio.vesko.deck/library.db\n"},
      {"damaged library: page 1 overwritten past the file header",
       [](const fs::path& d) {
         const fs::path data = d / "studio.vesko.deck";
         // The temporary result is destroyed at the end of this statement, which closes the
         // library before its file is damaged.
         EXPECT_TRUE(open_library(data).ok());  // a whole library, closed again
         // Opening for both reading and writing keeps the contents. Opening for writing alone
         // would truncate the file.
         std::fstream f(data / "library.db", std::ios::in | std::ios::out | std::ios::binary);
         // SQLite's file header takes the first 100 bytes. Leaving it intact and overwriting the
         // next 3996 up to byte 4096 gives a file that still looks like a database but is
         // malformed.
         f.seekp(100);
         f << std::string(4096 - 100, '\xA5');
         return d;
       },
       "failed to apply schema: database disk image is malformed: ", "studio.vesko.deck/library.db",
       "/studio.vesko.deck/library.db\n"},
      {"data dir through a regular file",
       [](const fs::path& d) {
         std::ofstream(d / "plain") << "a file";
         return d / "plain";
       },
       "could not create app data dir: ", "plain"},
      {"library.db is a directory",
       [](const fs::path& d) {
         fs::create_directories(d / "studio.vesko.deck/library.db");
         return d;
       },
       "could not open database: ", nullptr, "/studio.vesko.deck/library.db: Is a directory\n"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    fs::path xdg = c.prepare(dir.path());
    // Read after prepare has run, since prepare is what creates the file.
    std::string before = c.untouched ? read_file(dir / c.untouched) : "";
    auto out = run_program({{"XDG_DATA_HOME", xdg.c_str()}}, dir / "stderr");
    EXPECT_EQ(out.status, 101) << c.name;
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(out.err.rfind(c.message_start, 0), 0u) << c.name << ": " << out.err;
    if (c.names) {
      const std::string tail = dir.path().string() + c.names;
      // The size is checked first because the subtraction would wrap around if the output were
      // shorter than the expected ending.
      EXPECT_TRUE(out.err.size() >= tail.size() &&
                  out.err.compare(out.err.size() - tail.size(), tail.size(), tail) == 0)
          << c.name << ": " << out.err;
    }
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << c.name << ": " << out.err;
    if (c.untouched) {
      EXPECT_EQ(read_file(dir / c.untouched), before) << c.name;
    }
    for (const char* companion : {"library.db-wal", "library.db-shm", "library.db-journal"}) {
      // A refused start must not leave SQLite's side files next to the library. Where xdg is a
      // regular file, nothing can exist beneath it and exists returns false.
      EXPECT_FALSE(fs::exists(xdg / "studio.vesko.deck" / companion)) << c.name;
    }
  }
}

TEST(AppDataDir, FollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // An empty, a relative and an unset XDG_DATA_HOME all lead to the same folder under HOME. Only
  // an absolute path is used as given.
  const Case cases[] = {
      {"/data/x", "/home/u", "/data/x/studio.vesko.deck"},
      {"", "/home/u", "/home/u/.local/share/studio.vesko.deck"},
      {"rel", "/home/u", "/home/u/.local/share/studio.vesko.deck"},
      {nullptr, "/home/u", "/home/u/.local/share/studio.vesko.deck"},
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    auto dir = app_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir.value(), c.expected);
  }
  // Without either, the password database names the home directory.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto dir = app_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  // The home directory depends on the account running the test, so only the last path component
  // and absoluteness can be checked.
  EXPECT_EQ(dir.value().filename(), "studio.vesko.deck");
  EXPECT_TRUE(dir.value().is_absolute());
}

}  // namespace
}  // namespace vesko
