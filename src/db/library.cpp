#include "db/library.hpp"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/schema.hpp"

namespace vesko {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;  // unset, empty or relative: not usable
  return std::string(v);
}

std::optional<std::string> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return std::string(found->pw_dir);
}

// Creates every missing directory on the way down, each with mode 0700.
Result<void> make_private_dirs(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (part == at.root_path() || part.empty()) continue;
    if (::mkdir(at.c_str(), 0700) == 0) {
      ::chmod(at.c_str(), 0700);  // whatever the umask took away
      continue;
    }
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Err(std::string(std::strerror(err)) + " (" + at.string() + ")");
  }
  return ok();
}

}  // namespace

Result<fs::path> app_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return fs::path(*xdg) / kAppIdentifier;
  auto home = absolute_env("HOME");
  if (!home) home = home_from_passwd();
  if (!home) {
    return Err("no app data dir available: neither XDG_DATA_HOME nor a home directory is set");
  }
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

Result<std::unique_ptr<Connection>> open_library(const fs::path& data_dir) {
  if (auto made = make_private_dirs(data_dir); !made.ok()) {
    return Err("could not create app data dir: " + made.error());
  }
  // Every refusal past this point names the library's file, as the open's own does.
  const std::string db_path = (data_dir / "library.db").string();
  auto opened = Connection::open(db_path);
  if (!opened.ok()) return Err("could not open database: " + opened.error());
  std::unique_ptr<Connection> conn = std::move(opened).value();

  bool have_track = false;
  if (auto probe =
          conn->prepare_uncached("SELECT 1 FROM sqlite_master WHERE type='table' AND name='track'");
      probe.ok()) {
    auto row = probe->step();
    have_track = row.ok() && row.value();
  }  // a failing probe means the schema is applied, which then reports the fault
  if (!have_track) {
    if (auto applied = apply_schema(*conn); !applied.ok()) {
      return Err("failed to apply schema: " + applied.error() + ": " + db_path);
    }
  }
  if (auto migrated = run_migrations(*conn); !migrated.ok()) {
    return Err(migrated.error() + ": " + db_path);
  }
  // A log left large by an earlier run (a failed import on a full disk) gives
  // its space back before anything else is written.
  give_back_log_space(*conn);
  return conn;
}

void fatal_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  // No static destructor may race threads that are already running.
  ::_exit(101);
}

}  // namespace vesko
