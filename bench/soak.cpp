// A stage soak: both decks playing under the null audio device while a first
// scan of 200 new tracks and an import of 4000 more run, with the page's polls
// running as the page runs them (deck_status for both decks every 200 ms,
// midi_status and midi_ports every 2 s). Prints the polls' latency percentiles
// and the audio the decks lost: each deck's playhead should advance with the
// wall clock, so any shortfall is blocks the callback rendered late or not at all.
//
//   bench_soak [--tracks N]     (the harness is build/vesko-harness beside it)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "lib/json.hpp"
#include "support/scratch_dir.hpp"

// Starts the harness as a child process, exchanges JSON lines with it over pipes and prints call
// latencies and deck shortfalls. main first writes the audio files and the volume list, then
// starts the client, imports, loads and plays the decks, and measures a quiet stretch followed by
// a loaded one. In the loaded stretch two polling threads, a scan and an import share one Client,
// whose reader thread hands each answer back to the caller waiting on its id. Each step relies on
// the one before: the decks load tracks that the first import created, and both measurements need
// the decks already playing.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesko::bench::write_sine_wav;

// The harness over pipes: any thread may call; answers are matched by id.
class Client {
 public:
  Client(const fs::path& harness, const fs::path& data_dir, const fs::path& volumes) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(2);
    // These strings own the bytes that argv points into, so they have to live until posix_spawn
    // returns; the list it takes ends with a null pointer.
    std::vector<std::string> argv_s = {harness.string(), "--data-dir",     data_dir.string(),
                                       "--volumes",      volumes.string(), "--null-audio"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child drops its copies of the parent's pipe ends. If it kept the write end of its own
    // stdin, closing in_ in the destructor would never reach it as end of file.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    // The parent's copy of the child's output end has to go too, or getline in the reader would
    // never see end of file after the harness exits.
    close(from_child[1]);
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    // Started last, because the thread reads out_ as soon as it runs.
    reader_ = std::thread([this] { read_answers(); });
  }
  // The order matters: closing in_ ends the harness's input, the reader returns once the harness's
  // output closes, and only then is the child reaped and out_ closed, when no thread reads it any
  // more.
  ~Client() {
    close(in_);
    reader_.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(out_);
  }

  // Sends one call and waits for its answer line.
  std::string call(const std::string& cmd, const std::string& args) {
    int id;
    {
      std::lock_guard lock(mutex_);
      id = ++next_id_;
    }
    const std::string line =
        "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
    {
      // A separate lock keeps a long line whole, since a large write to a pipe can go through in
      // pieces and mix with another thread's. It is released before the wait, so several calls can
      // be in flight, but a poll issued while the big import is being written waits here and that
      // time counts in its latency.
      std::lock_guard lock(write_mutex_);
      size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
        if (n <= 0) return "(harness ended)";
        done += static_cast<size_t>(n);
      }
    }
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an answer that arrived between the write and
    // this line isn't missed.
    answered_.wait(lock, [&] { return answers_.count(id) || ended_; });
    // The answer is looked for before giving up, so one that came in just ahead of the harness's
    // end is still returned.
    if (!answers_.count(id)) return "(harness ended)";
    std::string a = std::move(answers_[id]);
    answers_.erase(id);
    return a;
  }

 private:
  void read_answers() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, out_)) > 0) {
      std::string line(buf, static_cast<size_t>(n));
      auto parsed = vesko::parse_json(line);
      // Lines that aren't JSON, or that carry no integer id, answer no call and are dropped.
      if (!parsed.ok()) continue;
      const vesko::JValue* id = parsed->find("id");
      if (!id || id->kind != vesko::JValue::Kind::Int) continue;
      std::lock_guard lock(mutex_);
      answers_[static_cast<int>(id->i)] = std::move(line);
      // Callers waiting for different ids share this one condition, so all are woken and each
      // checks for its own; waking a single one could pick the wrong caller.
      answered_.notify_all();
    }
    free(buf);
    std::lock_guard lock(mutex_);
    // Releases callers whose answers can no longer come; without it they would wait forever.
    ended_ = true;
    answered_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  // mutex_ guards next_id_, answers_ and ended_; write_mutex_ guards only writes to in_. No thread
  // holds both at once.
  std::mutex mutex_, write_mutex_;
  std::condition_variable answered_;
  std::map<int, std::string> answers_;
  int next_id_ = 0;
  bool ended_ = false;
};

std::string track_json(int i, const std::string& rel) {
  return vesko::bench::track_json(i, rel, "Soak");
}

// Picks the nearest rank without interpolating, and takes a copy so the caller's samples keep
// their order. With 100 samples, p99 gives 0.99 * 99 + 0.5 = 98.51, so index 98, the second
// largest; p100 gives index 99, the maximum. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[idx];
}

// Returns -1 when the answer doesn't parse, has no "ok" or has no position in it.
double position_ms(const std::string& answer) {
  auto parsed = vesko::parse_json(answer);
  if (!parsed.ok()) return -1;
  const vesko::JValue* ok = parsed->find("ok");
  const vesko::JValue* pos = ok ? ok->find("positionMs") : nullptr;
  if (!pos) return -1;
  return pos->kind == vesko::JValue::Kind::Float ? pos->f : static_cast<double>(pos->i);
}

}  // namespace

int main(int argc, char** argv) {
  int tracks = 200;
  // The loop stops one short of the end, so a trailing --tracks without a number is ignored and
  // the default stays.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--tracks") tracks = std::atoi(argv[i + 1]);
  const fs::path harness = fs::canonical("/proc/self/exe").parent_path() / "vesko-harness";

  vesko::test::ScratchDir scratch;
  const fs::path volume = scratch.path() / "volume";
  fs::create_directories(volume / "Scan");
  // Scan files: 30 s of a different tone each, so no two share a fingerprint.
  for (int i = 0; i < tracks; ++i) {
    write_sine_wav(volume / "Scan" / ("s" + std::to_string(i) + ".wav"), 1, 22050, 30,
                   110.0 + 7.3 * i, 0.4);
  }
  // Deck files: two minutes at the output's own rate, longer than the soak.
  for (int d = 0; d < 2; ++d) {
    write_sine_wav(volume / ("deck" + std::to_string(d) + ".wav"), 2, 48000, 120, 300.0 + 100 * d,
                   0.3);
  }
  const fs::path volumes = scratch.path() / "volumes.json";
  // The temporary stream is closed at the end of this statement, so the list is complete on disk
  // before the harness is started with its path.
  std::ofstream(volumes) << "[{\"letter\":\"E\",\"label\":\"SOAK\",\"root\":\"" << volume.string()
                         << "\"}]";

  // Declared after scratch and so destroyed before it: the harness has exited by the time its data
  // directory's owner goes away.
  Client client(harness, scratch.path() / "data", volumes);
  std::string first = "{\"source\":\"soak\",\"tracks\":[" + track_json(900000, "deck0.wav") + "," +
                      track_json(900001, "deck1.wav");
  for (int i = 0; i < tracks; ++i)
    first += "," + track_json(i, "Scan/s" + std::to_string(i) + ".wav");
  first += "],\"playlists\":[]}";
  if (client.call("import_collection", "{\"payload\":" + first + "}").find("\"ok\"") ==
      std::string::npos) {
    std::fprintf(stderr, "soak: the first import failed\n");
    return 1;
  }
  for (int d = 0; d < 2; ++d) {
    // Deck 0 loads track 1 and deck 1 loads track 2, which counts on a fresh data directory
    // numbering tracks from 1 in import order.
    const std::string id = std::to_string(d + 1);  // the deck tracks were imported first
    const std::string load =
        client.call("load_track", "{\"deck\":" + std::to_string(d) + ",\"trackId\":" + id + "}");
    const std::string play = client.call("play_deck", "{\"deck\":" + std::to_string(d) + "}");
    if (load.find("\"ok\"") == std::string::npos || play.find("\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "soak: deck %d: %s %s\n", d, load.c_str(), play.c_str());
      return 1;
    }
  }

  // Only the entries exist for these 4000 tracks; no audio is written under More. Their numbers,
  // 100000 to 103999, stay clear of the deck tracks' and of the default scan set's.
  std::string more = "{\"source\":\"more\",\"tracks\":[";
  for (int i = 0; i < 4000; ++i)
    more += (i ? "," : "") + track_json(100000 + i, "More/m" + std::to_string(i) + ".mp3");
  more += "],\"playlists\":[]}";

  std::atomic<bool> done{false};
  std::mutex lat_mutex;
  std::vector<double> deck_lat, midi_lat;
  // The lock is taken after the call returns, so a slow answer on one poll doesn't hold up the
  // other's bookkeeping.
  auto timed = [&](const std::string& cmd, const std::string& args, std::vector<double>& into) {
    const auto t0 = Clock::now();
    std::string a = client.call(cmd, args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::lock_guard lock(lat_mutex);
    into.push_back(ms);
    return a;
  };
  // A deck's playhead with the moment it was read (the middle of the call).
  struct Reading {
    double ms;
    Clock::time_point at;
  };
  auto deck_pos = [&](int d) {
    const auto t0 = Clock::now();
    const double ms =
        position_ms(client.call("deck_status", "{\"deck\":" + std::to_string(d) + "}"));
    // A call lasting 4 ms is stamped 2 ms after it began, so the stamp is at most half a round
    // trip away from the moment the position was really read.
    return Reading{ms, t0 + (Clock::now() - t0) / 2};
  };

  auto report_decks = [&](const char* phase, const Reading(&a)[2], const Reading(&b)[2]) {
    // The playhead moves with the clock when every 512-frame block at 48 kHz is
    // rendered on time; the shortfall, in blocks, is what the callback lost.
    constexpr double kBlockMs = 512.0 * 1000.0 / 48000.0;
    for (int d = 0; d < 2; ++d) {
      const double played = b[d].ms - a[d].ms;
      const double wall = std::chrono::duration<double, std::milli>(b[d].at - a[d].at).count();
      // A block lasts about 10.67 ms, so 4.968 s played in 5.000 s of wall time is 32 ms short, or
      // 3.0 blocks. Timing error can make this slightly negative; the milliseconds are printed as
      // they are, the blocks no lower than 0.
      const double lost = wall - played;
      std::printf("%s, deck %c: played %.3f s in %.3f s, shortfall %.1f ms = %.1f blocks\n", phase,
                  d ? 'B' : 'A', played / 1000, wall / 1000, lost, std::max(0.0, lost / kBlockMs));
    }
  };
  // The same decks and machine without the scan and the import, for comparison.
  const Reading q0[2] = {deck_pos(0), deck_pos(1)};
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Reading q1[2] = {deck_pos(0), deck_pos(1)};

  const Reading p0[2] = {deck_pos(0), deck_pos(1)};
  const auto start = Clock::now();
  std::thread deck_poll([&] {
    auto next = Clock::now();
    while (!done) {
      timed("deck_status", "{\"deck\":0}", deck_lat);
      timed("deck_status", "{\"deck\":1}", deck_lat);
      // The next round is set from the schedule, not from when the calls finished, so the pace
      // doesn't drift. If a round takes 450 ms, the following ones start at once until the
      // schedule is caught up.
      next += std::chrono::milliseconds(200);
      std::this_thread::sleep_until(next);
    }
  });
  std::thread midi_poll([&] {
    auto next = Clock::now();
    while (!done) {
      timed("midi_status", "{}", midi_lat);
      timed("midi_ports", "{}", midi_lat);
      next += std::chrono::seconds(2);
      // Waits in 20 ms slices so that setting done ends the thread promptly instead of after up to
      // 2 s.
      while (!done && Clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Each of these is written by one thread below and read only after the joins, so they need no
  // lock.
  double scan_s = 0, import_s = 0;
  std::string scan_answer, import_answer;
  std::thread scan([&] {
    const auto t0 = Clock::now();
    scan_answer = client.call("scan_library", "{}");
    scan_s = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  std::thread import([&] {
    const auto t0 = Clock::now();
    import_answer = client.call("import_collection", "{\"payload\":" + more + "}");
    import_s = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  scan.join();
  import.join();
  // A few quiet seconds after the load, as a stage would go on.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  deck_poll.join();
  midi_poll.join();
  const auto end = Clock::now();
  // Read once both pollers have stopped, so these calls don't compete with them for the pipe.
  const Reading p1[2] = {deck_pos(0), deck_pos(1)};
  const double wall_ms = std::chrono::duration<double, std::milli>(end - start).count();

  if (scan_answer.find("\"ok\"") == std::string::npos ||
      import_answer.find("\"ok\"") == std::string::npos) {
    std::fprintf(stderr, "soak: scan %s\nimport %s\n", scan_answer.substr(0, 300).c_str(),
                 import_answer.substr(0, 300).c_str());
    return 1;
  }
  std::printf("soak: %d-track first scan %.1f s, 4000-track import %.1f s, %.1f s in all\n", tracks,
              scan_s, import_s, wall_ms / 1000);
  std::printf("deck_status poll: %zu calls, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              deck_lat.size(), percentile(deck_lat, 50), percentile(deck_lat, 99),
              percentile(deck_lat, 100));
  std::printf(
      "controller poll (midi_status, midi_ports): %zu calls, p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      midi_lat.size(), percentile(midi_lat, 50), percentile(midi_lat, 99),
      percentile(midi_lat, 100));
  report_decks("quiet", q0, q1);
  report_decks("under load", p0, p1);
  return 0;
}
