// Decoding the first 120 s of a 6-minute 44.1 kHz MP3 and FLAC, next to Debian's
// ffmpeg doing the same on the same file in the same run. The counter `ratio` is
// our time over ffmpeg's. Most of ffmpeg's time can be its own start-up (loading
// its many libraries), so `ratio_net` also compares against ffmpeg's time less
// that of `ffmpeg -version` in the same iteration. The files are generated once
// into the temporary folder.
#include "decode/decode.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool run(const std::vector<std::string>& argv) {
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

// Six minutes of two detuned tones with noise, like a busy mix.
fs::path bench_file(const std::string& ext, const std::vector<std::string>& codec) {
  const fs::path dir = fs::temp_directory_path() / "vesko-bench-decode";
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
  if (!run(argv)) return {};
  fs::rename(part, path);
  return path;
}

void decode_against_ffmpeg(benchmark::State& state, const std::string& ext,
                           const std::vector<std::string>& codec) {
  const fs::path path = bench_file(ext, codec);
  if (path.empty()) {
    state.SkipWithError("could not generate the bench file with ffmpeg");
    return;
  }
  double ours = 0, theirs = 0, startup = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = vesko::decode_to_mono_pcm(path, 120);
    auto t1 = Clock::now();
    if (!r.ok() || r->samples.size() != 120u * 44100u) {
      state.SkipWithError(r.ok() ? "short decode" : r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->samples.data());
    const double our_s = std::chrono::duration<double>(t1 - t0).count();
    t0 = Clock::now();
    const bool ok =
        run({"ffmpeg", "-threads", "1", "-t", "120", "-i", path.string(), "-f", "null", "-"});
    t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    ours += our_s;
    theirs += std::chrono::duration<double>(t1 - t0).count();
    t0 = Clock::now();
    run({"ffmpeg", "-hide_banner", "-version"});
    t1 = Clock::now();
    startup += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(our_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["ffmpeg_ms"] = theirs / n * 1e3;
  state.counters["ffmpeg_startup_ms"] = startup / n * 1e3;
  state.counters["ratio"] = ours / theirs;
  state.counters["ratio_net"] = ours / (theirs - startup);
}

void BM_Decode120sMp3(benchmark::State& state) {
  decode_against_ffmpeg(state, "mp3", {"-c:a", "libmp3lame", "-b:a", "320k"});
}
void BM_Decode120sFlac(benchmark::State& state) {
  decode_against_ffmpeg(state, "flac", {"-c:a", "flac"});
}
BENCHMARK(BM_Decode120sMp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Decode120sFlac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The deck's whole-file decode of the same files, for reference.
void deck_decode(benchmark::State& state, const std::string& ext,
                 const std::vector<std::string>& codec) {
  const fs::path path = bench_file(ext, codec);
  if (path.empty()) {
    state.SkipWithError("could not generate the bench file with ffmpeg");
    return;
  }
  for (auto _ : state) {
    auto r = vesko::decode_to_stereo(path);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->samples.data());
  }
}
void BM_DeckDecodeMp3(benchmark::State& state) {
  deck_decode(state, "mp3", {"-c:a", "libmp3lame", "-b:a", "320k"});
}
void BM_DeckDecodeFlac(benchmark::State& state) {
  deck_decode(state, "flac", {"-c:a", "flac"});
}
BENCHMARK(BM_DeckDecodeMp3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeckDecodeFlac)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
