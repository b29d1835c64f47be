// The page's play during a scan: `play_deck` of a loaded deck until
// `deck_status` reads playing, ten times with the library idle and ten times
// while a first scan of 500 files runs on every core, with twelve searches and
// four `midi_ports` calls waiting behind it, as the page's own polls and typing
// leave them. Both in one run, through the program's own set-up (null audio)
// and dispatcher; figures are the median and the worst of each ten.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "lib/setup.hpp"
#include "linux/drives.hpp"
#include "workers/decode_worker.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vesko::bench::BenchDir;

// Text that does not parse becomes a default JValue rather than an error, so a mistyped literal
// still reaches the command.
std::shared_ptr<vesko::JValue> args(const std::string& json) {
  auto parsed = vesko::parse_json(json);
  return std::make_shared<vesko::JValue>(parsed.ok() ? std::move(parsed.value()) : vesko::JValue{});
}

// One dispatched call; the answer may come from any thread.
struct Call {
  std::atomic<bool> answered{false};
  std::mutex m;
  vesko::Reply reply;
};

std::shared_ptr<Call> dispatch(const vesko::AppStates& states, const std::string& cmd,
                               const std::string& json) {
  // The callback holds its own reference to the Call, so a caller may drop its handle before the
  // answer arrives.
  auto call = std::make_shared<Call>();
  vesko::dispatch_command(states, cmd, args(json), [call](vesko::Reply r) {
    {
      std::lock_guard lock(call->m);
      call->reply = std::move(r);
    }
    // Set only after the reply is stored. wait_for watches this flag without taking the mutex, so
    // setting it earlier would let sync_text read an empty reply.
    call->answered = true;
  });
  return call;
}

// There is no timeout, so a call passed here must be one that gets answered. The 1 ms sleep also
// limits how finely play_to_playing_ms can measure.
void wait_for(const std::shared_ptr<Call>& call) {
  while (!call->answered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string sync_text(const vesko::AppStates& states, const std::string& cmd,
                      const std::string& json) {
  auto call = dispatch(states, cmd, json);
  wait_for(call);
  std::lock_guard lock(call->m);
  return call->reply.text;
}

// Pauses deck A, then times play_deck until deck_status reads playing.
double play_to_playing_ms(const vesko::AppStates& states,
                          std::vector<std::shared_ptr<Call>>& plays) {
  // Waits for the pause to be answered before the clock starts; otherwise a deck still playing
  // from the previous round could satisfy the first poll.
  sync_text(states, "pause_deck", R"({"deck":0})");
  const auto t0 = Clock::now();
  // The play's own answer is not awaited here. The handle goes to the caller, because the time
  // ends when the status changes, not when this call returns.
  plays.push_back(dispatch(states, "play_deck", R"({"deck":0})"));
  while (sync_text(states, "deck_status", R"({"deck":0})").find(R"("playing":true)") ==
         std::string::npos) {
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's order is kept. Ten values give the mean of v[4] and v[5];
// three would give v[1]. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

void BM_PlayDuringScan(benchmark::State& state) {
  constexpr int kFiles = 500;
  constexpr int kPlays = 10;
  BenchDir dir("vesko-bench-stage");
  const fs::path music = dir.path / "music";
  fs::create_directories(music);
  // 30 s of audio under 500 names: every file is decoded and analysed anew.
  vesko::bench::write_sine_wav(music / "tone.wav", 2, 44100, 30, 440, 0.4);
  vesko::bench::write_sine_wav(music / "deck.wav", 2, 44100, 60, 220, 0.4);
  // Gives the one tone.wav 500 further names, scan0.wav to scan499.wav, without writing its audio
  // again.
  for (int i = 0; i < kFiles; ++i)
    fs::create_hard_link(music / "tone.wav", music / ("scan" + std::to_string(i) + ".wav"));
  // Drive E stands for the music directory, matching the 'letter:E' volume inserted below, whose
  // rel_path values are plain names in that directory. It stays set until every call has been
  // answered.
  vesko::set_fixed_drive_table(vesko::DriveTable{{'E', std::nullopt, music.string()}});

  vesko::SetupOptions options;
  options.data_dir = dir.path / "data";
  options.start_midi = false;
  options.null_audio = true;
  const vesko::AppStates states = vesko::setup_hook(options);
  {
    // The guard lives only in this block, so the lock is released before load_track and the later
    // commands are dispatched.
    auto g = states.db->lock();
    std::string sql =
        "BEGIN; INSERT INTO volume(id, fs_uuid, last_seen) VALUES (1, 'letter:E', 0);"
        "INSERT INTO track(id, title, duration_ms, hash_state, added_at, updated_at, updated_by) "
        "VALUES (1, 'deck', 60000, 'done', 0, 0, 'import');"
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, first_seen, "
        "last_seen) VALUES (1, 'deck.wav', 0, 0, 1, 'present', 0, 0);";
    for (int i = 0; i < kFiles; ++i) {
      // Track 1 is the deck's, so scan0.wav belongs to track 2 and scan499.wav to track 501.
      const std::string id = std::to_string(i + 2);
      // Scan files start as 'missing', which lets the loop below recognise the scan's first write
      // by a row turning 'present'.
      sql +=
          "INSERT INTO track(id, title, duration_ms, hash_state, added_at, updated_at, "
          "updated_by) VALUES (" +
          id + ", 'scan " + id + "', 30000, 'pending', 0, 0, 'import');" +
          "INSERT INTO analysis(track_id, analyzer_ver, analyzed_at) VALUES (" + id +
          ", 'import', 0);" +
          "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
          "first_seen, last_seen) VALUES (1, 'scan" +
          std::to_string(i) + ".wav', 0, 0, " + id + ", 'missing', 0, 0);";
    }
    sql += "COMMIT;";
    if (!g.ok() || !g->conn().exec(sql).ok()) {
      state.SkipWithError("could not fill the library");
      return;
    }
  }
  if (sync_text(states, "load_track", R"({"deck":0,"trackId":1})").find("\"trackId\":1") ==
      std::string::npos) {
    state.SkipWithError("could not load deck A");
    return;
  }
  // Started before both rounds, so the idle and the busy plays are timed under the same condition.
  sync_text(states, "start_recording", R"({"name":"bench"})");

  std::vector<double> idle, busy;
  std::vector<std::shared_ptr<Call>> plays, waiting;
  bool scan_outlasted = true;
  for (auto _ : state) {
    for (int i = 0; i < kPlays; ++i) {
      idle.push_back(play_to_playing_ms(states, plays));
      wait_for(plays.back());  // the library is idle: the log is written at once
    }

    // Dispatched without waiting, so the plays below are timed while it runs.
    auto scan = dispatch(states, "scan_library", "{}");
    // A separate connection lets the polling below see the scan's progress without taking the lock
    // on states.db that it is meant to measure around.
    auto reader = vesko::Connection::open((dir.path / "data" / "library.db").string());
    if (!reader.ok()) {
      state.SkipWithError("could not open a reader");
      return;
    }
    // Until the scan has written its first file state.
    for (;;) {
      auto q = reader.value()->prepare_uncached(
          "SELECT count(*) FROM file WHERE state='present' AND rel_path LIKE 'scan%'");
      if (q.ok() && q->step().ok() && q->int64(0) > 0) break;
      // A scan that is answered before any row turns 'present' would otherwise leave this loop
      // spinning forever.
      if (scan->answered.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 12; ++i)
      waiting.push_back(dispatch(states, "search_tracks", R"({"query":"scan"})"));
    for (int i = 0; i < 4; ++i) waiting.push_back(dispatch(states, "midi_ports", "{}"));
    // Unlike the idle round, the play's answer is not awaited between rounds; it may still be
    // pending behind the scan, and is collected after the loop.
    for (int i = 0; i < kPlays; ++i) busy.push_back(play_to_playing_ms(states, plays));
    // Read right after the last play and before waiting for the scan. If the scan has already been
    // answered, some plays may have run without its load, and the figures are rejected below.
    scan_outlasted = !scan->answered.load();
    state.counters["load_avg_1m"] = load_average();
    wait_for(scan);
    // Manual time is given in seconds, so a median of 5 ms is passed as 0.005.
    state.SetIterationTime(median(busy) / 1e3);
  }
  // Every outstanding call must finish before the drive table is reset and the states go out of
  // scope.
  for (auto& c : waiting) wait_for(c);
  for (auto& c : plays) wait_for(c);
  vesko::set_fixed_drive_table(std::nullopt);
  if (!scan_outlasted) {
    state.SkipWithError("the scan ended before the ten plays: give it more files");
    return;
  }
  state.counters["idle_median_ms"] = median(idle);
  state.counters["idle_worst_ms"] = *std::max_element(idle.begin(), idle.end());
  state.counters["scan_median_ms"] = median(busy);
  state.counters["scan_worst_ms"] = *std::max_element(busy.begin(), busy.end());
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
// Manual time reports the busy median instead of the whole loop with its scan. One iteration only:
// a second would find the rows already 'present' and would not wait for its scan to start writing.
BENCHMARK(BM_PlayDuringScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return vesko::bench::run_with_decode_workers(argc, argv);
}
