// The deck engine's figures.
//
// RenderMixBlock/<track rate>/<rate x 100>: one 10 ms block (480 frames) of a
// 48 kHz stereo output rendered from both decks, each playing a generated
// track of that rate, and mixed, timed block by block. A 48 kHz track plays
// frame for frame (or by the linear step at a rate other than 1); a 44.1 kHz
// one through the band-limited interpolator. Counters: the 50th and 99th
// percentile and the longest block in microseconds, and the 99th percentile as
// a share of the block's own 10 ms.
//
// ConversionQuality: tones from 20 Hz to 20 kHz in a 44.1 kHz track rendered
// for a 48 kHz output: the largest departure of the tone's level from the
// track's up to 18 kHz, the lowest level up to 20 kHz, and the loudest image
// or alias beside its tone (and that tone), in dB.
//
// LoadTrack{Mp3,Flac}: load_track of a generated 6-minute 44.1 kHz file onto an
// empty deck, against decode_to_stereo of the same file in the same iteration;
// each time is the fastest of the iterations.
// First load: the waveforms are missing, so it also computes and stores them;
// second load: they are stored. Counters give each time, its limit (1.25 x the
// decode + 0.3 s, and 1.1 x the decode), and the growth of peak resident memory
// during each load beside the size of the deck buffer it ends with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "decode/decode.hpp"
#include "engine/audio_backend.hpp"
#include "engine/deck.hpp"
#include "engine/mix.hpp"
#include "linux/drives.hpp"
#include "playback/deck_commands.hpp"
#include "support/converted_tone.hpp"
#include "support/library_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesko::Deck;
using vesko::DeckBuffer;

// Six minutes of tones and noise, made in the bench.
DeckBuffer generated_track(uint32_t seed, uint32_t rate = 44100) {
  const uint64_t frames = 360ull * rate;
  DeckBuffer b;
  b.frames = frames;
  b.sample_rate = rate;
  b.samples.resize(frames * 2);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  for (uint64_t k = 0; k < frames; ++k) {
    const float t = static_cast<float>(k) / static_cast<float>(rate);
    b.samples[2 * k] = 0.4f * std::sin(6.2831853f * 220.0f * t) + noise(rng);
    b.samples[2 * k + 1] = 0.4f * std::sin(6.2831853f * 331.0f * t) + noise(rng);
  }
  return b;
}

void BM_RenderMixBlock(benchmark::State& state) {
  const auto track_rate = static_cast<uint32_t>(state.range(0));
  const float rate = static_cast<float>(state.range(1)) / 100.0f;
  constexpr uint32_t kOutputRate = 48000;
  constexpr size_t kBlock = kOutputRate / 100;
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  auto mixer = std::make_shared<vesko::Mixer>();
  vesko::install_deck_buffer(*a, generated_track(1, track_rate));
  vesko::install_deck_buffer(*b, generated_track(2, track_rate));
  for (auto* d : {a.get(), b.get()}) {
    d->rate.store(rate);
    d->playing.store(true);
  }
  vesko::set_playhead(*b, 1234567);
  vesko::MixState mix(a, b, mixer, 2, kOutputRate);
  std::vector<float> out(2 * kBlock);
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  const uint64_t rewind_at = 360ull * track_rate - 4096;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    vesko::mix_output_callback(mix, out);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    const double elapsed = std::chrono::duration<double, std::nano>(t1 - t0).count();
    ns.push_back(elapsed);
    state.SetIterationTime(elapsed * 1e-9);
    for (auto* d : {a.get(), b.get()}) {
      if (d->position.load() > rewind_at) vesko::set_playhead(*d, 0);
    }
  }
  std::sort(ns.begin(), ns.end());
  auto pct = [&](double p) {
    return ns[static_cast<size_t>(p * static_cast<double>(ns.size() - 1))];
  };
  const double block_ns = 10e6;
  state.counters["p50_us"] = pct(0.50) / 1e3;
  state.counters["p99_us"] = pct(0.99) / 1e3;
  state.counters["max_us"] = ns.back() / 1e3;
  state.counters["p99_pct_of_block"] = pct(0.99) / block_ns * 100;
}
BENCHMARK(BM_RenderMixBlock)
    ->ArgNames({"track_hz", "rate_pct"})
    ->Args({48000, 100})
    ->Args({44100, 100})
    ->Args({48000, 105})
    ->Args({44100, 105})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100000);

void BM_ConversionQuality(benchmark::State& state) {
  std::vector<double> tones = {20, 50, 100, 200, 500};
  for (double hz = 1000; hz <= 20000; hz += 500) tones.push_back(hz);
  tones.insert(tones.end(), {17750, 18250, 18750, 19250, 19750});
  double worst_level_to_18k = 0, lowest_level = 0, worst = -1e9, worst_tone = 0;
  for (auto _ : state) {
    for (double hz : tones) {
      const auto f = vesko::test::converted_tone(44100, 48000, hz);
      if (hz <= 18000) worst_level_to_18k = std::max(worst_level_to_18k, std::fabs(f.level_db));
      lowest_level = std::min(lowest_level, f.level_db);
      if (f.worst_db > worst) {
        worst = f.worst_db;
        worst_tone = hz;
      }
    }
  }
  state.counters["level_dev_to_18k_dB"] = worst_level_to_18k;
  state.counters["lowest_level_to_20k_dB"] = lowest_level;
  state.counters["worst_image_dB"] = worst;
  state.counters["worst_image_tone_Hz"] = worst_tone;
}
BENCHMARK(BM_ConversionQuality)->Unit(benchmark::kMillisecond)->Iterations(1);

fs::path bench_file(const std::string& ext, const std::vector<std::string>& codec) {
  return vesko::bench::six_minute_file("vesko-bench-engine", ext, codec);
}

// Resident set now, and the peak since the last reset, in bytes.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct LoadFigures {
  double seconds = 0;
  double peak_growth_mb = 0;
  double buffer_mb = 0;
};

LoadFigures timed_load(vesko::Db& db, int64_t track_id, std::string& error) {
  vesko::Decks decks{std::make_shared<Deck>(), std::make_shared<Deck>()};
  vesko::LoadedIds loaded;
  const long rss_kb = status_kb("VmRSS");
  reset_peak();
  const auto t0 = Clock::now();
  auto r = vesko::load_track(db, decks, loaded, 0, track_id);
  const auto t1 = Clock::now();
  LoadFigures f;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.peak_growth_mb = static_cast<double>(status_kb("VmHWM") - rss_kb) / 1024.0;
  if (!r.ok()) {
    error = r.error();
    return f;
  }
  auto view = decks[0]->buffer.pin_or_load();
  f.buffer_mb = static_cast<double>(view->samples.capacity() * sizeof(float)) / (1024.0 * 1024.0);
  return f;
}

void load_track_bench(benchmark::State& state, const std::string& ext,
                      const std::vector<std::string>& codec) {
  const fs::path path = bench_file(ext, codec);
  if (path.empty()) {
    state.SkipWithError("could not generate the bench file with ffmpeg");
    return;
  }
  vesko::testing::TempLibrary lib;
  vesko::set_fixed_drive_table(vesko::DriveTable{{'E', std::nullopt, path.parent_path().string()}});
  lib.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  const int64_t id = lib.add_track("Six minutes");
  lib.exec(
      "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
      "first_seen, last_seen) VALUES (1, '" +
      path.filename().string() + "', 0, 0, " + std::to_string(id) + ", 'present', 0, 0)");
  lib.exec("INSERT INTO analysis(track_id, gain_db, analyzer_ver, analyzed_at) VALUES (" +
           std::to_string(id) + ", -3.0, 't', 0)");

  double decode = 1e9;
  LoadFigures first, second;
  first.seconds = second.seconds = 1e9;
  // The decode alone, timed before and after the two loads, so neither side
  // gains from running second.
  auto decode_alone = [&](std::string& error) {
    const auto t0 = Clock::now();
    auto d = vesko::decode_to_stereo(path);
    const auto t1 = Clock::now();
    if (!d.ok()) error = d.error();
    if (d.ok()) benchmark::DoNotOptimize(d->samples.data());
    return std::chrono::duration<double>(t1 - t0).count();
  };
  for (auto _ : state) {
    std::string error;
    double decode_s = decode_alone(error);
    lib.exec("UPDATE analysis SET waveform_lo=NULL, waveform_hi=NULL");
    LoadFigures f1 = timed_load(lib.db(), id, error);
    if (lib.scalar("SELECT waveform_lo IS NOT NULL FROM analysis") != 1) error = "no waveforms";
    LoadFigures f2 = timed_load(lib.db(), id, error);
    decode_s = (decode_s + decode_alone(error)) / 2;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    // The fastest of each: the least disturbed by whatever else the machine runs.
    decode = std::min(decode, decode_s);
    first.seconds = std::min(first.seconds, f1.seconds);
    second.seconds = std::min(second.seconds, f2.seconds);
    first.peak_growth_mb = std::max(first.peak_growth_mb, f1.peak_growth_mb);
    second.peak_growth_mb = std::max(second.peak_growth_mb, f2.peak_growth_mb);
    first.buffer_mb = f1.buffer_mb;
    state.SetIterationTime(f1.seconds);
  }
  vesko::set_fixed_drive_table(std::nullopt);
  if (state.iterations() == 0) return;
  const double decode_ms = decode * 1e3;
  state.counters["decode_ms"] = decode_ms;
  state.counters["first_load_ms"] = first.seconds * 1e3;
  state.counters["first_limit_ms"] = 1.25 * decode_ms + 300;
  state.counters["second_load_ms"] = second.seconds * 1e3;
  state.counters["second_limit_ms"] = 1.1 * decode_ms;
  state.counters["buffer_MiB"] = first.buffer_mb;
  state.counters["peak_growth_first_MiB"] = first.peak_growth_mb;
  state.counters["peak_growth_second_MiB"] = second.peak_growth_mb;
}

void BM_LoadTrackMp3(benchmark::State& state) {
  load_track_bench(state, "mp3", {"-c:a", "libmp3lame", "-b:a", "320k"});
}
void BM_LoadTrackFlac(benchmark::State& state) {
  load_track_bench(state, "flac", {"-c:a", "flac"});
}
BENCHMARK(BM_LoadTrackMp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadTrackFlac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
