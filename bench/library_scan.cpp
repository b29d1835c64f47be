// The library's maintenance passes at library scale:
// - a scan of 20 new, distinct 6-minute 44.1 kHz MP3s, next to Debian's ffmpeg
//   decoding the first 120 s of each file in the same run (`ratio` is our time
//   per track over ffmpeg's, `ratio_net` the same less ffmpeg's start-up);
// - a rescan of an analysed 100,000-track library (10,000 or all 100,000 files
//   on disk), which must read no audio, next to a bare `stat` of its paths;
// - the same rescan over 10,000 files of real audio in which no key is found,
//   which the first scan decoded and the rescan must not, and over the same
//   audio with every value found;
// - a verified backup of a 500 MB library to two targets, next to `cp` plus
//   `sha256sum` of the same file.
// Every file is generated under the temporary folder and removed afterwards.
#include "commands/library_scan.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/backup.hpp"
#include "linux/drives.hpp"
#include "support/library_fixture.hpp"
#include "workers/decode_pool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The bare presence check a rescan is measured against: how many of `paths` stat finds.
int stat_all(const std::vector<std::string>& paths) {
  int found = 0;
  for (const std::string& p : paths) {
    struct stat st {};
    found += ::stat(p.c_str(), &st) == 0;
  }
  return found;
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

bool finished_ok(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run(const std::vector<std::string>& argv) {
  return finished_ok(spawn(argv));
}

using vesko::bench::BenchDir;

struct FixedDrive {
  explicit FixedDrive(const fs::path& root) {
    vesko::set_fixed_drive_table(vesko::DriveTable{{'B', "BENCH", root.string()}});
  }
  ~FixedDrive() { vesko::set_fixed_drive_table(std::nullopt); }
};

void exec(vesko::testing::TempLibrary& lib, const std::string& sql) {
  lib.exec(sql);
}

// ---------------------------------------------------------------------------

// Six minutes of a chord with a beat and some noise; each file has its own
// pitch and tempo, so every track is new audio.
std::vector<std::string> mp3_command(int n, const fs::path& out) {
  const double root = 110.0 * std::pow(2.0, n / 12.0);
  const double beat = 60.0 / (96.0 + 3.0 * n);
  const std::string r = std::to_string(root), b = std::to_string(beat);
  const std::string voice = "0.12*sin(2*PI*" + r + "*t)+0.09*sin(2*PI*" + r +
                            "*1.189*t)+0.09*sin(2*PI*" + r + "*1.498*t)+0.45*exp(-40*mod(t\\," + b +
                            "))*sin(2*PI*2000*t)+0.02*random(";
  return {"ffmpeg",
          "-nostdin",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "aevalsrc=" + voice + "0)|" + voice + "1):s=44100:d=360",
          "-c:a",
          "libmp3lame",
          "-b:a",
          "192k",
          out.string()};
}

void BM_ScanNewMp3s(benchmark::State& state) {
  constexpr int kFiles = 20;
  BenchDir dir("vesko-bench-scan");
  std::vector<fs::path> files;
  for (int start = 0; start < kFiles; start += 4) {
    std::vector<pid_t> jobs;
    for (int n = start; n < start + 4 && n < kFiles; ++n) {
      files.push_back(dir.path / ("track" + std::to_string(n) + ".mp3"));
      jobs.push_back(spawn(mp3_command(n, files.back())));
    }
    for (pid_t p : jobs) {
      if (!finished_ok(p)) {
        state.SkipWithError("could not generate the MP3 files with ffmpeg");
        return;
      }
    }
  }
  FixedDrive drive(dir.path);
  vesko::testing::TempLibrary lib;
  exec(lib, "INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES (1, 'letter:B', 'B', 0)");
  for (int n = 0; n < kFiles; ++n) {
    const int64_t id = lib.add_track("track " + std::to_string(n));
    exec(lib, "INSERT INTO analysis (track_id, analyzer_ver, analyzed_at) VALUES (" +
                  std::to_string(id) + ", 'import', 0)");
    exec(lib,
         "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, "
         "first_seen, last_seen) VALUES (1, '" +
             files[n].filename().string() + "', 0, 0, " + std::to_string(id) + ", 0, 0)");
  }

  double ours = 0, theirs = 0, startup = 0;
  for (auto _ : state) {
    exec(lib,
         "UPDATE track SET audio_hash=NULL, hash_state='pending';"
         "UPDATE analysis SET bpm=NULL, musical_key=NULL, energy_rating=NULL, gain_db=NULL");
    auto t0 = Clock::now();
    auto report = vesko::scan_library(lib.db());
    const double scan_s = seconds_since(t0);
    if (!report.ok() || report->hashed != kFiles || report->gain_measured != kFiles) {
      state.SkipWithError(report.ok() ? "the scan missed a track" : report.error().c_str());
      return;
    }
    t0 = Clock::now();
    for (const fs::path& f : files) {
      if (!run({"ffmpeg", "-threads", "1", "-t", "120", "-i", f.string(), "-f", "null", "-"})) {
        state.SkipWithError("ffmpeg failed");
        return;
      }
    }
    theirs += seconds_since(t0);
    t0 = Clock::now();
    for (size_t i = 0; i < files.size(); ++i) run({"ffmpeg", "-hide_banner", "-version"});
    startup += seconds_since(t0);
    ours += scan_s;
    state.SetIterationTime(scan_s);
    state.counters["bpm_found"] = static_cast<double>(report->bpm_detected);
    state.counters["keys_found"] = static_cast<double>(report->key_detected);
  }
  const double n = static_cast<double>(state.iterations()) * kFiles;
  state.counters["ours_ms_per_track"] = ours / n * 1e3;
  state.counters["ffmpeg_ms_per_track"] = theirs / n * 1e3;
  state.counters["ratio"] = ours / theirs;
  // Against ffmpeg's time less its own start-up (`ffmpeg -version`).
  state.counters["ratio_net"] = ours / (theirs - startup);
}
BENCHMARK(BM_ScanNewMp3s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------------------------

// A rescan of an analysed 100,000-track library with nothing new to decode,
// `state.range(0)` of its files on disk and the rest missing, next to a bare
// `stat` of the same 100,000 paths in the same run (`ratio`). Every row's state
// already matches the disk, so the rescan writes nothing.
void BM_RescanAnalysedLibrary(benchmark::State& state) {
  constexpr int kTracks = 100000;
  const int present = static_cast<int>(state.range(0));
  BenchDir dir("vesko-bench-rescan");
  std::vector<std::string> paths;
  paths.reserve(kTracks);
  for (int n = 0; n < kTracks; ++n) {
    const fs::path folder = dir.path / std::to_string(n / 1000);
    if (n % 1000 == 0 && n < present) fs::create_directories(folder);
    paths.push_back((folder / (std::to_string(n) + ".mp3")).string());
    if (n < present) std::ofstream{paths.back()};
  }
  FixedDrive drive(dir.path);
  vesko::testing::TempLibrary lib;
  exec(lib,
       "BEGIN;"
       "INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES (1, 'name:BENCH', 'x', 0);"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
           std::to_string(kTracks) +
           ") "
           "INSERT INTO track (id, audio_hash, hash_state, duration_ms, title, added_at, "
           "updated_at, updated_by) SELECT i + 1, 'pcm1:' || i, 'done', 300000, 'Track ' || i, "
           "0, 0, 'import' FROM n;"
           "INSERT INTO analysis (track_id, bpm, bpm_confidence, musical_key, key_confidence, "
           "energy_rating, gain_db, peak_db, analyzer_ver, analyzed_at) SELECT id, "
           "120.0 + id % 20, 1.0, 'Am', 1.0, 1 + id % 10, -3.0, -0.5, 'tempo-autocorr-v1', 0 "
           "FROM track;"
           "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
           "first_seen, last_seen) SELECT 1, ((id - 1) / 1000) || '/' || (id - 1) || '.mp3', 0, "
           "0, id, CASE WHEN id <= " +
           std::to_string(present) +
           " THEN 'present' ELSE 'missing' END, 0, 0 FROM track;"
           "COMMIT;");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto report = vesko::scan_library(lib.db());
    const double scan_s = seconds_since(t0);
    if (!report.ok() || report->present != present ||
        report->hashed + report->hash_failed + report->bpm_detected + report->energy_rated != 0) {
      state.SkipWithError(report.ok() ? "the rescan did work" : report.error().c_str());
      return;
    }
    t0 = Clock::now();
    const int found = stat_all(paths);
    theirs += seconds_since(t0);
    if (found != present) return state.SkipWithError("the files changed under the benchmark");
    ours += scan_s;
    state.SetIterationTime(scan_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_s"] = ours / n;
  state.counters["stat_s"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_RescanAnalysedLibrary)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A rescan of a 100,000-track library with 10,000 files on disk, next to a bare
// `stat` of the same 100,000 paths in the same run (`ratio`). The files are
// real audio: one-second tones, in which the key detector finds no key. With
// `state.range(0)` 0 the library holds every value but the key, and a first
// scan, not timed, decoded every file and found no key; the rescan must decode
// nothing (`decodes`). With 1 the library holds every value, the key included.
void BM_RescanToneLibrary(benchmark::State& state) {
  constexpr int kTracks = 100000;
  constexpr int kPresent = 10000;
  constexpr int kTones = 10;  // distinct tones; each file is a hard link to one of them
  constexpr uint32_t kRate = 22050;
  const bool keys_found = state.range(0) != 0;
  BenchDir dir("vesko-bench-rescan-tones");
  const fs::path tones = dir.path / "tones";
  fs::create_directories(tones);
  for (int t = 0; t < kTones; ++t) {
    std::vector<int16_t> mono(kRate);
    for (uint32_t i = 0; i < kRate; ++i) {
      mono[i] =
          static_cast<int16_t>(12000.0 * std::sin(2.0 * M_PI * (220.0 + 37.0 * t) * i / kRate));
    }
    const uint32_t bytes = kRate * 2;
    std::ofstream out(tones / (std::to_string(t) + ".wav"), std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(mono.data()), bytes);
  }
  std::vector<std::string> paths;
  paths.reserve(kTracks);
  for (int n = 0; n < kTracks; ++n) {
    const fs::path folder = dir.path / std::to_string(n / 1000);
    if (n % 1000 == 0 && n < kPresent) fs::create_directories(folder);
    paths.push_back((folder / (std::to_string(n) + ".wav")).string());
    if (n < kPresent)
      fs::create_hard_link(tones / (std::to_string(n % kTones) + ".wav"), paths.back());
  }
  FixedDrive drive(dir.path);
  vesko::testing::TempLibrary lib;
  exec(lib,
       "BEGIN;"
       "INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES (1, 'name:BENCH', 'x', 0);"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
           std::to_string(kTracks) +
           ") "
           "INSERT INTO track (id, audio_hash, hash_state, duration_ms, title, added_at, "
           "updated_at, updated_by) SELECT i + 1, 'pcm1:' || i, 'done', 1000, 'Tone ' || i, "
           "0, 0, 'import' FROM n;"
           "INSERT INTO analysis (track_id, bpm, bpm_confidence, musical_key, key_confidence, "
           "energy_rating, gain_db, peak_db, analyzer_ver, analyzed_at) SELECT id, "
           "120.0 + id % 20, 1.0, " +
           (keys_found ? "'Am', 1.0" : "NULL, NULL") +
           ", 1 + id % 10, -3.0, -0.5, 'tempo-autocorr-v1', 0 FROM track;"
           "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
           "first_seen, last_seen) SELECT 1, ((id - 1) / 1000) || '/' || (id - 1) || '.wav', 0, "
           "0, id, CASE WHEN id <= " +
           std::to_string(kPresent) +
           " THEN 'present' ELSE 'missing' END, 0, 0 FROM track;"
           "COMMIT;");
  {
    const uint64_t before = vesko::mono_decodes_asked();
    auto first = vesko::scan_library(lib.db());
    if (!first.ok()) return state.SkipWithError(first.error().c_str());
    const uint64_t decoded = vesko::mono_decodes_asked() - before;
    if (first->key_detected != 0 || decoded != (keys_found ? 0 : kPresent)) {
      return state.SkipWithError("the first scan did not decode what lacked a key, or found one");
    }
  }
  double ours = 0, theirs = 0;
  uint64_t decodes = 0;
  for (auto _ : state) {
    const uint64_t before = vesko::mono_decodes_asked();
    auto t0 = Clock::now();
    auto report = vesko::scan_library(lib.db());
    const double scan_s = seconds_since(t0);
    decodes += vesko::mono_decodes_asked() - before;
    if (!report.ok() || report->present != kPresent ||
        report->hashed + report->hash_failed + report->bpm_detected + report->key_detected +
                report->energy_rated + report->gain_measured !=
            0) {
      state.SkipWithError(report.ok() ? "the rescan did work" : report.error().c_str());
      return;
    }
    t0 = Clock::now();
    const int found = stat_all(paths);
    theirs += seconds_since(t0);
    if (found != kPresent) return state.SkipWithError("the files changed under the benchmark");
    ours += scan_s;
    state.SetIterationTime(scan_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_s"] = ours / n;
  state.counters["stat_s"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.counters["decodes"] = static_cast<double>(decodes);
}
BENCHMARK(BM_RescanToneLibrary)
    ->ArgName("keys_found")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One reading of this machine's drive table, which each command call makes once.
void BM_ReadSystemDriveTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vesko::read_system_drive_table());
}
BENCHMARK(BM_ReadSystemDriveTable)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------

void BM_Backup500MbToTwoTargets(benchmark::State& state) {
  constexpr int kBlobs = 500;  // of 1 MiB each, random so nothing compresses
  BenchDir dir("vesko-bench-backup");
  vesko::testing::TempLibrary lib;
  {
    auto g = lib.db().lock();
    if (!g.ok()) return state.SkipWithError(g.error().c_str());
    vesko::Connection& conn = g->conn();
    std::mt19937_64 rng(7);
    std::string blob(1 << 20, '\0');
    if (!conn.exec("BEGIN").ok()) return state.SkipWithError("BEGIN failed");
    for (int n = 1; n <= kBlobs; ++n) {
      for (size_t i = 0; i < blob.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(blob.data() + i, &v, 8);
      }
      auto t = conn.prepare(
          "INSERT INTO track (id, duration_ms, added_at, updated_at, updated_by) "
          "VALUES (?1, 0, 0, 0, 'bench')");
      auto s = conn.prepare(
          "INSERT INTO analysis (track_id, waveform_lo, analyzer_ver, analyzed_at) "
          "VALUES (?1, ?2, 'bench', 0)");
      if (!t.ok() || !s.ok()) return state.SkipWithError("prepare failed");
      t->bind(1, static_cast<int64_t>(n));
      s->bind(1, static_cast<int64_t>(n)).bind_blob(2, blob.data(), blob.size());
      if (!t->run().ok() || !s->run().ok()) return state.SkipWithError("insert failed");
    }
    if (!conn.exec("COMMIT").ok()) return state.SkipWithError("COMMIT failed");
  }
  const fs::path source = lib.dir() / "library.db";
  const std::vector<std::string> targets = {(dir.path / "one.db").string(),
                                            (dir.path / "two.db").string()};
  double ours = 0, theirs = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& t : targets) fs::remove(t);
    auto t0 = Clock::now();
    auto report = vesko::backup_library(nullptr, lib.db(), targets);
    const double ours_s = seconds_since(t0);
    if (!report.ok() || !report->results[0].verified || !report->results[1].verified) {
      return state.SkipWithError(report.ok() ? "a copy did not verify" : report.error().c_str());
    }
    bytes = report->source_bytes;
    for (const auto& t : targets) fs::remove(t);
    t0 = Clock::now();
    const std::string s = source.string();
    if (!run({"cp", s, targets[0]}) || !run({"cp", s, targets[1]}) ||
        !run({"sha256sum", s, targets[0], targets[1]})) {
      return state.SkipWithError("cp or sha256sum failed");
    }
    theirs += seconds_since(t0);
    ours += ours_s;
    state.SetIterationTime(ours_s);
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["source_MB"] = mb;
  state.counters["ours_s"] = ours / n;
  state.counters["cp_sha256sum_s"] = theirs / n;
  // Megabytes of library made into verified copies per second (two per run).
  state.counters["ours_MB_per_s"] = 2 * mb / (ours / n);
  state.counters["cp_sha256sum_MB_per_s"] = 2 * mb / (theirs / n);
}
BENCHMARK(BM_Backup500MbToTwoTargets)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
