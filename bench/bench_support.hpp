// What the audio benchmarks share: running a tool quietly, and six minutes of
// busy test audio encoded once by Debian's ffmpeg into the temporary folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vesko::bench {

// Runs argv[0] from PATH with its standard streams on /dev/null; true on exit 0.
inline bool run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Six minutes of two detuned tones with noise, like a busy mix, in
// <tmp>/<folder>/six_minutes.<ext>; empty on failure.
inline std::filesystem::path six_minute_file(const std::string& folder, const std::string& ext,
                                             const std::vector<std::string>& codec) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / folder;
  fs::create_directories(dir);
  const fs::path path = dir / ("six_minutes." + ext);
  if (fs::exists(path)) return path;
  const fs::path part = dir / ("partial." + ext);
  std::vector<std::string> argv = {
      "ffmpeg",
      "-nostdin",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*331*t)+0.1*random(0)|"
      "0.3*sin(2*PI*221*t)+0.2*sin(2*PI*442*t)+0.1*random(1):s=44100:d=360"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(part.string());
  if (!run_quiet(argv)) return {};
  fs::rename(part, path);
  return path;
}

}  // namespace vesko::bench
