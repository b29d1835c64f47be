// Decoding the first 120 s of a 6-minute 44.1 kHz MP3 and FLAC, next to Debian's
// ffmpeg doing the same on the same file in the same run. The counter `ratio` is
// our time over ffmpeg's. Most of ffmpeg's time can be its own start-up (loading
// its many libraries), so `ratio_net` also compares against ffmpeg's time less
// that of `ffmpeg -version` in the same iteration. The files are generated once
// into the temporary folder. Last, files with zero-filled tails.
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

// Files with a zero-filled tail (sparse, so no disk is used): a WAV with 64 KiB
// of samples and 100 MiB of zeros after them, and a 2 s MP3 with 2 GiB of
// zeros. Demuxers crawl through such tails; the decoders stop a few MiB in.
// `plain_ms` is the same decode of the file without its tail, in the same run.
void zero_tail(benchmark::State& state, const std::string& ext, const std::string& seconds,
               const std::vector<std::string>& codec, uint64_t tail, bool deck) {
  const fs::path dir = fs::temp_directory_path() / "vesko-bench-zero-tail";
  fs::create_directories(dir);
  const fs::path plain = dir / ("plain." + ext);
  const fs::path tailed = dir / ("tailed." + ext);
  if (!fs::exists(plain)) {
    std::vector<std::string> argv = {"ffmpeg", "-y", "-f", "lavfi", "-i", "sine=f=440:d=" + seconds,
                                     "-ac",    "2"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(plain.string());
    if (!run(argv)) {
      state.SkipWithError("could not generate the bench file with ffmpeg");
      return;
    }
  }
  fs::remove(tailed);
  fs::copy_file(plain, tailed);
  fs::resize_file(tailed, fs::file_size(plain) + tail);
  auto decode = [&](const fs::path& p) {
    const auto t0 = Clock::now();
    bool ok;
    if (deck) {
      auto r = vesko::decode_to_stereo(p);
      ok = r.ok();
    } else {
      auto r = vesko::decode_to_mono_pcm(p, 120);
      ok = r.ok() || r.error().rfind("only ", 0) == 0;  // a short file is a result too
    }
    if (!ok) state.SkipWithError("decode failed");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double tailed_s = 0, plain_s = 0;
  for (auto _ : state) {
    const double t = decode(tailed);
    tailed_s += t;
    plain_s += decode(plain);
    state.SetIterationTime(t);
  }
  fs::remove(tailed);
  const double n = static_cast<double>(state.iterations());
  state.counters["tailed_ms"] = tailed_s / n * 1e3;
  state.counters["plain_ms"] = plain_s / n * 1e3;
}
void BM_DeckDecodeWavZeroTail100MiB(benchmark::State& state) {
  zero_tail(state, "wav", "0.3715", {"-c:a", "pcm_s16le"}, uint64_t{100} << 20, true);
}
void BM_MonoDecodeWavZeroTail100MiB(benchmark::State& state) {
  zero_tail(state, "wav", "0.3715", {"-c:a", "pcm_s16le"}, uint64_t{100} << 20, false);
}
void BM_DeckDecodeMp3ZeroTail2GiB(benchmark::State& state) {
  zero_tail(state, "mp3", "2", {"-c:a", "libmp3lame"}, uint64_t{2} << 30, true);
}
BENCHMARK(BM_DeckDecodeWavZeroTail100MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_MonoDecodeWavZeroTail100MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DeckDecodeMp3ZeroTail2GiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
