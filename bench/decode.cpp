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

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool run(const std::vector<std::string>& argv) {
  return vesko::bench::run_quiet(argv);
}

fs::path bench_file(const std::string& ext, const std::vector<std::string>& codec) {
  return vesko::bench::six_minute_file("vesko-bench-decode", ext, codec);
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
