// What the audio benchmarks share: running a tool quietly, six minutes of busy
// test audio encoded once by Debian's ffmpeg into the temporary folder, sine
// WAVs, and import-payload tracks.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "workers/decode_worker.hpp"

extern char** environ;

namespace vesko::bench {

// A folder under the temporary directory, removed with its contents.
struct BenchDir {
  std::filesystem::path path;
  explicit BenchDir(const std::string& name) : path(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The main of a benchmark whose program also serves as its own decode worker.
inline int run_with_decode_workers(int argc, char** argv) {
  run_decode_worker_if_asked(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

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

// A 16-bit PCM WAV of a sine on every channel.
inline void write_sine_wav(const std::filesystem::path& path, uint16_t channels, uint32_t rate,
                           double seconds, double freq, double amplitude) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * M_PI * freq * i / rate));
    for (uint16_t c = 0; c < channels; ++c) pcm[static_cast<size_t>(i) * channels + c] = v;
  }
  auto u32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream o(path, std::ios::binary);
  const uint32_t data_bytes = static_cast<uint32_t>(pcm.size() * 2);
  o.write("RIFF", 4);
  u32(o, 36 + data_bytes);
  o.write("WAVEfmt ", 8);
  u32(o, 16);
  u16(o, 1);
  u16(o, channels);
  u32(o, rate);
  u32(o, rate * channels * 2);
  u16(o, static_cast<uint16_t>(channels * 2));
  u16(o, 16);
  o.write("data", 4);
  u32(o, data_bytes);
  o.write(reinterpret_cast<const char*>(pcm.data()), data_bytes);
}

// One track of an import payload as JSON: "<title> <i>", 30 s, its file at
// `rel` on drive E:.
inline std::string track_json(int i, const std::string& rel, const std::string& title) {
  const std::string id = std::to_string(i);
  return "{\"rekordboxId\":\"" + id + "\",\"title\":\"" + title + " " + id +
         "\",\"durationMs\":30000,\"location\":{\"volumeKey\":\"letter:E\",\"relPath\":\"" + rel +
         "\"}}";
}

}  // namespace vesko::bench
