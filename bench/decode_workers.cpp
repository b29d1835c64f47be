// Decoding in worker processes, against decoding in the program, in one run.
//
// FirstScan200: a first scan of 200 distinct new 6-minute 44.1 kHz MP3s, three
// ways: decoded in the program as before (`inproc_s`), by one worker
// (`one_worker_s`) and by one worker per core (`many_s`, `cores`). Ratios:
// `many_vs_one` (goal <= 0.2 on 8 cores) and `one_vs_inproc` (goal <= 1.05).
// While the many-worker scan runs, a thread asks deck_status every millisecond
// (`status_p99_ms`, `status_max_ms`; goal p99 <= 5 ms), and another renders and
// mixes a 512-frame block of two playing decks at the pace of 48 kHz
// (`callback_max_us` beside the same figure with the machine quiet,
// `callback_quiet_max_us`, and the block's own 10667 us).
//
// LoadTrack{Mp3,Aac,Ogg,Flac}: load_track of a generated 6-minute file onto an
// empty deck, decoded in the program as before (`inproc_ms`) and by the workers
// (`workers_ms`), beside Debian's ffmpeg decoding the same file on one thread
// (`ffmpeg -threads 1 -i f -f null -`, `ffmpeg_ms`) and the same less its
// start-up (`ffmpeg -version`, `ffmpeg_net_ms`); each the fastest of the
// iterations. `vs_ffmpeg` = workers / ffmpeg (goal <= 0.6), `vs_ffmpeg_net` the
// same against the net figure; `load1` is the load average when it ends. AAC
// is decoded in one worker, so it shows what a file that is not split costs.
//
// FirstLoad: load_track of the six-minute Ogg of LoadTrackOgg as the first load
// of a freshly started program (vesko-harness: the program's own set-up, its
// decode workers started ahead), `first_ms`, beside the next load of the same
// track in the same program, `later_ms`. The first load comes `pause_ms` after
// the program first answers, as a DJ's first pick does; `first_at_once_ms` is
// the same with no pause at all, the load sent the moment the program answers.
// `cold_first_ms`: a first load that starts its workers itself, as every first
// load did before they were started ahead (in this process, its workers ended
// before each). Medians of the iterations; `load1` as above.
//
// Files are generated once into the temporary folder and kept for later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The harness beside this program, as bench_audio_pulse finds it.
static std::string harness_beside() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / "vesko-harness").string();
}
#define VESKO_HARNESS_PATH harness_beside()
#include "bench_support.hpp"
#include "commands/library_scan.hpp"
#include "engine/audio_backend.hpp"
#include "engine/deck.hpp"
#include "engine/mix.hpp"
#include "linux/drives.hpp"
#include "playback/deck_commands.hpp"
#include "support/harness_session.hpp"
#include "support/library_fixture.hpp"
#include "workers/decode_pool.hpp"
#include "workers/decode_worker.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The one-minute load average, or -1.
double load_average() {
  double v = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &v) != 1) v = -1;
    std::fclose(f);
  }
  return v;
}

// Decoding in the program (as before this change) or by `workers` workers.
void use_workers(size_t workers) {
  vesko::enable_decode_workers(workers == 0 ? "" : "/proc/self/exe");
  vesko::DecodeWorkerSettings s;
  s.workers = workers;
  vesko::set_decode_worker_settings(s);
}

// Six minutes of a tone beeping at its own pace: every file is new audio.
bool make_file(int n, const fs::path& out) {
  if (fs::exists(out)) return true;
  const fs::path part = out.string() + ".part.mp3";
  const std::string f = std::to_string(180 + 7 * n), beep = std::to_string(2 + n % 6);
  if (!vesko::bench::run_quiet(
          {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
           "sine=frequency=" + f + ":beep_factor=" + beep + ":sample_rate=44100:duration=360",
           "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", part.string()}))
    return false;
  fs::rename(part, out);
  return true;
}

std::vector<fs::path> make_files(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> files(kFiles);
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&] {
      for (int n; (n = next++) < kFiles;) {
        files[n] = dir / ("track" + std::to_string(n) + ".mp3");
        if (!make_file(n, files[n])) ok = false;
      }
    });
  }
  for (auto& m : makers) m.join();
  return ok ? files : std::vector<fs::path>{};
}

vesko::DeckBuffer tone_buffer(float hz) {
  vesko::DeckBuffer b;
  b.sample_rate = 44100;
  b.frames = 60ull * 44100;
  b.samples.resize(2 * b.frames);
  for (uint64_t k = 0; k < b.frames; ++k) {
    const float v = 0.4f * std::sin(6.2831853f * hz * static_cast<float>(k) / 44100.0f);
    b.samples[2 * k] = b.samples[2 * k + 1] = v;
  }
  return b;
}

// Renders two playing decks block by block at 48 kHz pace while `running`;
// answers the longest block in microseconds.
struct CallbackProbe {
  std::atomic<bool> running{true};
  double worst_us = 0;
  std::thread thread;
  CallbackProbe() {
    thread = std::thread([this] {
      auto a = std::make_shared<vesko::Deck>(), b = std::make_shared<vesko::Deck>();
      vesko::install_deck_buffer(*a, tone_buffer(220));
      vesko::install_deck_buffer(*b, tone_buffer(330));
      for (auto* d : {a.get(), b.get()}) d->playing.store(true);
      vesko::MixState mix(a, b, std::make_shared<vesko::Mixer>(), 2, 48000);
      std::vector<float> out(2 * vesko::kOutputBlockFrames);
      const auto period = std::chrono::microseconds(10667);
      auto due = Clock::now();
      while (running) {
        const auto t0 = Clock::now();
        vesko::mix_output_callback(mix, out);
        worst_us = std::max(worst_us,
                            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        for (auto* d : {a.get(), b.get()}) {
          if (d->position.load() > 50ull * 44100) vesko::set_playhead(*d, 0);
        }
        due += period;
        std::this_thread::sleep_until(due);
      }
    });
  }
  double stop() {
    running = false;
    thread.join();
    return worst_us;
  }
};

// Asks deck_status every millisecond while `running`; keeps each latency.
struct StatusProbe {
  std::atomic<bool> running{true};
  std::vector<double> ms;
  std::thread thread;
  StatusProbe() {
    thread = std::thread([this] {
      vesko::Decks decks{std::make_shared<vesko::Deck>(), std::make_shared<vesko::Deck>()};
      vesko::install_deck_buffer(*decks[0], tone_buffer(440));
      while (running) {
        const auto t0 = Clock::now();
        auto s = vesko::deck_status(decks, 0);
        benchmark::DoNotOptimize(s);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop() {
    running = false;
    thread.join();
    std::sort(ms.begin(), ms.end());
  }
  double pct(double p) const {
    return ms.empty() ? 0 : ms[static_cast<size_t>(p * static_cast<double>(ms.size() - 1))];
  }
};

void BM_FirstScan200(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "vesko-bench-workers";
  const auto files = make_files(dir);
  if (files.empty()) return state.SkipWithError("could not generate the MP3 files with ffmpeg");
  vesko::set_fixed_drive_table(vesko::DriveTable{{'B', "BENCH", dir.string()}});
  vesko::testing::TempLibrary lib;
  lib.exec("INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES (1, 'letter:B', 'B', 0)");
  for (int n = 0; n < kFiles; ++n) {
    const int64_t id = lib.add_track("track " + std::to_string(n));
    lib.exec("INSERT INTO analysis (track_id, analyzer_ver, analyzed_at) VALUES (" +
             std::to_string(id) + ", 'import', 0)");
    lib.exec(
        "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, first_seen, "
        "last_seen) VALUES (1, '" +
        files[n].filename().string() + "', 0, 0, " + std::to_string(id) + ", 0, 0)");
  }
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  auto scan = [&](size_t workers, std::string& error) {
    lib.exec(
        "UPDATE track SET audio_hash=NULL, hash_state='pending';"
        "UPDATE analysis SET bpm=NULL, musical_key=NULL, energy_rating=NULL, gain_db=NULL");
    use_workers(workers);
    const auto t0 = Clock::now();
    auto report = vesko::scan_library(lib.db());
    const double s = seconds_since(t0);
    if (!report.ok()) error = report.error();
    if (report.ok() && (report->hashed != kFiles || report->gain_measured != kFiles))
      error = "the scan missed a track";
    return s;
  };

  double inproc = 0, one = 0, many = 0, callback_quiet = 0, callback_busy = 0;
  for (auto _ : state) {
    std::string error;
    {
      CallbackProbe quiet;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      callback_quiet = quiet.stop();
    }
    inproc = scan(0, error);
    one = scan(1, error);
    StatusProbe probe;
    CallbackProbe callback;
    many = scan(cores, error);
    callback_busy = callback.stop();
    probe.stop();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(many);
    state.counters["status_p99_ms"] = probe.pct(0.99);
    state.counters["status_max_ms"] = probe.pct(1.0);
  }
  use_workers(0);
  vesko::set_fixed_drive_table(std::nullopt);
  state.counters["cores"] = static_cast<double>(cores);
  state.counters["inproc_s"] = inproc;
  state.counters["one_worker_s"] = one;
  state.counters["many_s"] = many;
  state.counters["many_vs_one"] = many / one;
  state.counters["one_vs_inproc"] = one / inproc;
  state.counters["callback_quiet_max_us"] = callback_quiet;
  state.counters["callback_max_us"] = callback_busy;
}
BENCHMARK(BM_FirstScan200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void load_bench(benchmark::State& state, const std::string& ext,
                const std::vector<std::string>& codec) {
  const fs::path path = vesko::bench::six_minute_file("vesko-bench-engine", ext, codec);
  if (path.empty()) return state.SkipWithError("could not generate the bench file with ffmpeg");
  vesko::testing::TempLibrary lib;
  vesko::set_fixed_drive_table(vesko::DriveTable{{'E', std::nullopt, path.parent_path().string()}});
  lib.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  const int64_t id = lib.add_track("Six minutes");
  lib.exec(
      "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
      "first_seen, last_seen) VALUES (1, '" +
      path.filename().string() + "', 0, 0, " + std::to_string(id) + ", 'present', 0, 0)");
  // Waveforms stored, so both ways time the decode and the install.
  lib.exec(
      "INSERT INTO analysis(track_id, waveform_lo, waveform_hi, analyzer_ver, analyzed_at) "
      "VALUES (" +
      std::to_string(id) + ", x'00', x'00', 't', 0)");
  auto load = [&](size_t workers, std::string& error) {
    use_workers(workers);
    vesko::Decks decks{std::make_shared<vesko::Deck>(), std::make_shared<vesko::Deck>()};
    vesko::LoadedIds loaded;
    const auto t0 = Clock::now();
    auto r = vesko::load_track(lib.db(), decks, loaded, 0, id);
    const double s = seconds_since(t0);
    if (!r.ok()) error = r.error();
    return s;
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  {
    std::string warm;
    load(cores, warm);  // starts the workers
  }
  auto timed = [](const std::vector<std::string>& argv, std::string& error) {
    const auto t0 = Clock::now();
    if (!vesko::bench::run_quiet(argv)) error = "ffmpeg failed";
    return seconds_since(t0);
  };
  double inproc = 1e9, workers = 1e9, ffmpeg = 1e9, startup = 1e9;
  for (auto _ : state) {
    std::string error;
    inproc = std::min(inproc, load(0, error));
    const double w = load(cores, error);
    workers = std::min(workers, w);
    ffmpeg = std::min(ffmpeg, timed({"ffmpeg", "-nostdin", "-threads", "1", "-i", path.string(),
                                     "-f", "null", "-"},
                                    error));
    startup = std::min(startup, timed({"ffmpeg", "-hide_banner", "-version"}, error));
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(w);
  }
  use_workers(0);
  vesko::set_fixed_drive_table(std::nullopt);
  state.counters["cores"] = static_cast<double>(cores);
  state.counters["load1"] = load_average();
  state.counters["inproc_ms"] = inproc * 1e3;
  state.counters["workers_ms"] = workers * 1e3;
  state.counters["ffmpeg_ms"] = ffmpeg * 1e3;
  state.counters["ffmpeg_net_ms"] = (ffmpeg - startup) * 1e3;
  state.counters["vs_ffmpeg"] = workers / ffmpeg;
  state.counters["vs_ffmpeg_net"] = workers / (ffmpeg - startup);
}

void BM_LoadTrackMp3(benchmark::State& state) {
  load_bench(state, "mp3", {"-c:a", "libmp3lame", "-b:a", "320k"});
}
void BM_LoadTrackAac(benchmark::State& state) {
  load_bench(state, "m4a", {"-c:a", "aac", "-b:a", "256k"});
}
void BM_LoadTrackOgg(benchmark::State& state) {
  load_bench(state, "ogg", {"-c:a", "libvorbis", "-q:a", "6"});
}
void BM_LoadTrackFlac(benchmark::State& state) {
  load_bench(state, "flac", {"-c:a", "flac"});
}
BENCHMARK(BM_LoadTrackMp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadTrackAac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadTrackOgg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadTrackFlac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_FirstLoad(benchmark::State& state) {
  const fs::path path = vesko::bench::six_minute_file("vesko-bench-engine", "ogg",
                                                      {"-c:a", "libvorbis", "-q:a", "6"});
  if (path.empty()) return state.SkipWithError("could not generate the bench file with ffmpeg");
  vesko::testing::TempLibrary lib;
  const fs::path volumes = lib.dir() / "volumes.json";
  std::ofstream(volumes) << R"([{"letter":"E","label":"BENCH","root":")" +
                                path.parent_path().string() + R"("}])";
  lib.exec("INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0)");
  const int64_t id = lib.add_track("Six minutes");
  lib.exec(
      "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
      "first_seen, last_seen) VALUES (1, '" +
      path.filename().string() + "', 0, 0, " + std::to_string(id) + ", 'present', 0, 0)");
  lib.exec(
      "INSERT INTO analysis(track_id, waveform_lo, waveform_hi, analyzer_ver, analyzed_at) "
      "VALUES (" +
      std::to_string(id) + ", x'00', x'00', 't', 0)");
  const std::string load_args = R"({"deck":0,"trackId":)" + std::to_string(id) + "}";
  constexpr auto kPause = std::chrono::milliseconds(2000);
  std::string error;
  // A fresh program; answers the first load's time, and the next one's.
  auto fresh = [&](std::chrono::milliseconds pause, double* later) {
    vesko::test::HarnessSession h(lib.dir(), {"--volumes", volumes.string(), "--null-audio"},
                                  lib.dir() / "harness-err.txt");
    if (!h.call("deck_status", R"({"deck":0})").ok) error = "the program did not start";
    std::this_thread::sleep_for(pause);
    auto t0 = Clock::now();
    auto first = h.call("load_track", load_args);
    const double first_s = seconds_since(t0);
    if (!first.ok) error = first.text;
    if (later) {
      t0 = Clock::now();
      auto next = h.call("load_track", load_args);
      *later = seconds_since(t0);
      if (!next.ok) error = next.text;
    }
    h.finish();
    return first_s;
  };
  vesko::set_fixed_drive_table(vesko::DriveTable{{'E', "BENCH", path.parent_path().string()}});
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  auto cold = [&] {
    use_workers(cores);
    vesko::end_idle_decode_workers();
    vesko::Decks decks{std::make_shared<vesko::Deck>(), std::make_shared<vesko::Deck>()};
    vesko::LoadedIds loaded;
    const auto t0 = Clock::now();
    auto r = vesko::load_track(lib.db(), decks, loaded, 0, id);
    const double s = seconds_since(t0);
    if (!r.ok()) error = r.error();
    return s;
  };
  std::vector<double> first, later, at_once, cold_first;
  for (auto _ : state) {
    double next = 0;
    first.push_back(fresh(kPause, &next));
    later.push_back(next);
    at_once.push_back(fresh(std::chrono::milliseconds(0), nullptr));
    cold_first.push_back(cold());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(first.back());
  }
  use_workers(0);
  vesko::set_fixed_drive_table(std::nullopt);
  state.counters["cores"] = static_cast<double>(cores);
  state.counters["load1"] = load_average();
  state.counters["cold_first_ms"] = median(cold_first) * 1e3;
  state.counters["pause_ms"] = static_cast<double>(kPause.count());
  state.counters["first_ms"] = median(first) * 1e3;
  state.counters["later_ms"] = median(later) * 1e3;
  state.counters["first_at_once_ms"] = median(at_once) * 1e3;
}
BENCHMARK(BM_FirstLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return vesko::bench::run_with_decode_workers(argc, argv);
}
