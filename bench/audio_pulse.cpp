// The decks through PulseAudio, on a private server with a null sink whose
// monitor is read as it plays. Deck A plays a 440 Hz tone; prints:
// - dropouts (gaps of 5 ms or more in the tone) over 60 s with the library idle,
//   and over 60 s from the start of a scan of 100 new files run in parallel with
//   a 25,000-track import in the same process;
// - command-to-sound latency: play_deck sent to the first sound on the monitor
//   (20 tries; it includes the recorder's own 1 ms fragment);
// - the buffers the stream obtained and whether its thread got real-time
//   scheduling;
// - the program stopped for 150 ms five times (SIGSTOP/SIGCONT, as a loaded
//   machine stops the output thread), on the PulseAudio route and on the ALSA
//   route (the same server through ALSA's pulse plugin with handle_underrun,
//   the program's own PulseAudio path pointed at nothing): the underruns the
//   program counted, the stream errors it told, and the longest silence on the
//   monitor around each stop.
//
//   bench_audio_pulse [--seconds N]   (the harness is build/vesko-harness beside it)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// The harness beside this program.
static std::string harness_beside() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / "vesko-harness").string();
}
#define VESKO_HARNESS_PATH harness_beside()
#include "bench_support.hpp"
#include "support/harness_session.hpp"
#include "support/private_pulse.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesko::bench::write_sine_wav;
using vesko::test::HarnessSession;
using vesko::test::PrivatePulse;
using vesko::test::PulseEnvironment;

constexpr uint32_t kRate = 48000;
constexpr size_t kGapFrames = kRate * 5 / 1000;  // 5 ms
constexpr float kSilence = 1e-4f;

// parec on the sink's monitor, read as it arrives: the left channel, and the
// moment each chunk came in.
class LiveMonitor {
 public:
  explicit LiveMonitor(const PrivatePulse& pulse) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    PulseEnvironment env(pulse.client_env());
    std::vector<std::string> args = {"parec",
                                     "--server=" + pulse.server(),
                                     "--device=" + pulse.sink() + ".monitor",
                                     "--format=float32le",
                                     "--rate=48000",
                                     "--channels=2",
                                     "--latency-msec=1",
                                     "--raw"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~LiveMonitor() {
    kill(pid_, SIGINT);
    reader_.join();
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }

  size_t frames() {
    std::lock_guard lock(mutex_);
    return left_.size();
  }
  // The left channel from frame `from` to `to`.
  std::vector<float> slice(size_t from, size_t to) {
    std::lock_guard lock(mutex_);
    to = std::min(to, left_.size());
    return std::vector<float>(left_.begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                              left_.begin() + static_cast<std::ptrdiff_t>(to));
  }
  // When the first sample above silence at or after frame `from` arrived,
  // placed back by its distance from the end of its chunk; none yet: nullopt.
  std::optional<Clock::time_point> first_sound_after(size_t from) {
    std::lock_guard lock(mutex_);
    for (size_t i = from; i < left_.size(); ++i) {
      if (std::fabs(left_[i]) > kSilence) {
        auto chunk = std::upper_bound(chunk_end_.begin(), chunk_end_.end(), i);
        const size_t idx = static_cast<size_t>(chunk - chunk_end_.begin());
        const double back = static_cast<double>(chunk_end_[idx] - i) / kRate;
        return chunk_at_[idx] -
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(back));
      }
    }
    return std::nullopt;
  }

 private:
  void read_all() {
    std::vector<char> buf(1 << 16);
    std::string pending;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) return;
      const auto at = Clock::now();
      pending.append(buf.data(), static_cast<size_t>(n));
      const size_t whole = pending.size() / 8;
      std::lock_guard lock(mutex_);
      for (size_t f = 0; f < whole; ++f) {
        float l;
        std::memcpy(&l, pending.data() + f * 8, 4);
        left_.push_back(l);
      }
      pending.erase(0, whole * 8);
      chunk_end_.push_back(left_.size());
      chunk_at_.push_back(at);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<float> left_;
  std::vector<size_t> chunk_end_;  // frame count after each chunk
  std::vector<Clock::time_point> chunk_at_;
};

// Runs of 5 ms or more without sound inside a playing tone.
int count_gaps(const std::vector<float>& x) {
  int gaps = 0;
  size_t run = 0;
  for (float v : x) {
    if (std::fabs(v) <= kSilence) {
      if (++run == kGapFrames) ++gaps;
    } else {
      run = 0;
    }
  }
  return gaps;
}

std::string track_json(int i, const std::string& rel) {
  return vesko::bench::track_json(i, rel, "Bench");
}

// Scheduling of the harness's threads: how many run SCHED_RR or SCHED_FIFO.
int realtime_threads(pid_t pid) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Field 41 is the policy; the fields after the name start at 3.
    for (int i = 3; i <= 41 && rest >> field; ++i) {
      if (i == 41 && (field == "1" || field == "2")) ++count;
    }
  }
  return count;
}

void wait_for_answers(HarnessSession& h, const std::vector<std::string>& prefixes,
                      std::vector<std::string>& answers) {
  answers.assign(prefixes.size(), "");
  size_t left = prefixes.size();
  while (left > 0) {
    std::string line = h.next_line();
    if (line.empty()) return;
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (answers[i].empty() && line.rfind(prefixes[i], 0) == 0) {
        answers[i] = line;
        --left;
      }
    }
  }
}

// The longest run of silence, in milliseconds.
double longest_silence_ms(const std::vector<float>& x) {
  size_t longest = 0, run = 0;
  for (float v : x) {
    run = std::fabs(v) <= kSilence ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return 1000.0 * static_cast<double>(longest) / kRate;
}

double underruns_of(HarnessSession& h) {
  auto st = h.call("harness_audio_output");
  const vesko::JValue* n = st.ok ? st.value.find("underruns") : nullptr;
  return n && n->kind == vesko::JValue::Kind::Int ? static_cast<double>(n->i) : -1;
}

// A fresh harness on `env`'s route plays the tone (track 1 of the library in
// `data`); five stops of 150 ms, 3 s apart so that even a reopened stream's
// silence falls inside its own stop's window.
void stops_on_route(const char* route, const PrivatePulse& pulse,
                    const std::vector<std::pair<std::string, std::string>>& env_vars,
                    const fs::path& data, const fs::path& volumes, const fs::path& err_file) {
  PulseEnvironment env(env_vars);
  HarnessSession h(data, {"--volumes", volumes.string()}, err_file);
  h.call("load_track", R"({"deck":0,"trackId":1})");
  h.call("set_crossfader", R"({"position":0})");
  auto played = h.call("play_deck", R"({"deck":0})");
  if (!played.ok) {
    std::printf("%s: play_deck: %s\n", route, played.text.c_str());
    return;
  }
  LiveMonitor monitor(pulse);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = underruns_of(h);
  std::vector<double> silences;
  for (int i = 0; i < 5; ++i) {
    const size_t at = monitor.frames();
    kill(h.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill(h.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t from = at > kRate / 20 ? at - kRate / 20 : 0;
    silences.push_back(longest_silence_ms(monitor.slice(from, from + kRate * 29 / 10)));
  }
  const double after = underruns_of(h);
  h.finish();
  const std::string err = h.stderr_text();
  int errors = 0;
  for (size_t p = err.find("[audio] stream error"); p != std::string::npos;
       p = err.find("[audio] stream error", p + 1)) {
    ++errors;
  }
  std::printf(
      "%s, 5 stops of 150 ms: %.0f underruns counted, %d stream errors; longest silence "
      "per stop:",
      route, after - before, errors);
  for (double ms : silences) std::printf(" %.0f", ms);
  std::printf(" ms (max %.0f ms)\n", *std::max_element(silences.begin(), silences.end()));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);

  vesko::test::ScratchDir scratch;
  PrivatePulse pulse(scratch.path() / "pulse");
  if (!pulse.start()) {
    std::fprintf(stderr, "audio_pulse: %s\n", pulse.error().c_str());
    return 1;
  }
  const fs::path volume = scratch.path() / "volume";
  fs::create_directories(volume / "Scan");
  for (int i = 0; i < 100; ++i) {
    write_sine_wav(volume / "Scan" / ("s" + std::to_string(i) + ".wav"), 1, 22050, 30,
                   110.0 + 7.3 * i, 0.4);
  }
  write_sine_wav(volume / "tone.wav", 2, kRate, 200, 440, 0.5);
  const fs::path volumes = scratch.path() / "volumes.json";
  std::ofstream(volumes) << "[{\"letter\":\"E\",\"label\":\"BENCH\",\"root\":\"" << volume.string()
                         << "\"}]";
  fs::create_directories(scratch.path() / "data");

  PulseEnvironment env(pulse.client_env());
  HarnessSession h(scratch.path() / "data", {"--volumes", volumes.string()},
                   scratch.path() / "harness-err.txt");
  // The tone first (track 1), then the scan's files, which the scan finds new.
  std::string first = "{\"source\":\"bench\",\"tracks\":[" + track_json(900000, "tone.wav");
  for (int i = 0; i < 100; ++i) first += "," + track_json(i, "Scan/s" + std::to_string(i) + ".wav");
  first += "],\"playlists\":[]}";
  auto imported = h.call("import_collection", "{\"payload\":" + first + "}");
  auto loaded = h.call("load_track", R"({"deck":0,"trackId":1})");
  h.call("set_crossfader", R"({"position":0})");
  if (!imported.ok || !loaded.ok) {
    std::fprintf(stderr, "audio_pulse: %s %s\n%s", imported.text.c_str(), loaded.text.c_str(),
                 h.stderr_text().c_str());
    return 1;
  }
  LiveMonitor monitor(pulse);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Command to sound.
  std::vector<double> latency_ms;
  for (int i = 0; i < 20; ++i) {
    h.call("pause_deck", R"({"deck":0})");
    h.call("seek_deck", R"({"deck":0,"positionMs":0})");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const size_t from = monitor.frames();
    const auto sent = Clock::now();
    auto played = h.call("play_deck", R"({"deck":0})");
    if (!played.ok) {
      std::fprintf(stderr, "audio_pulse: play_deck: %s\n%s", played.text.c_str(),
                   h.stderr_text().c_str());
      return 1;
    }
    std::optional<Clock::time_point> heard;
    for (int w = 0; w < 400 && !heard; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      heard = monitor.first_sound_after(from);
    }
    if (heard)
      latency_ms.push_back(std::chrono::duration<double, std::milli>(*heard - sent).count());
  }
  std::sort(latency_ms.begin(), latency_ms.end());

  // Buffers and scheduling, with the stream running.
  std::string buffer_latency = "?", sink_latency = "?";
  if (auto inputs = pulse.pactl({"list", "sink-inputs"})) {
    std::smatch m;
    if (std::regex_search(*inputs, m, std::regex("Buffer Latency: (\\d+) usec")))
      buffer_latency = std::to_string(std::stod(m[1]) / 1000.0).substr(0, 5) + " ms";
    if (std::regex_search(*inputs, m, std::regex("Sink Latency: (\\d+) usec")))
      sink_latency = std::to_string(std::stod(m[1]) / 1000.0).substr(0, 5) + " ms";
  }
  const int rt = realtime_threads(h.pid());

  auto window = [&](const char* name, auto&& during) {
    const size_t from = monitor.frames();
    during();
    const size_t want = from + static_cast<size_t>(seconds * kRate);
    while (monitor.frames() < want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<float> x = monitor.slice(from, want);
    std::printf("%s: %d dropouts (gaps >= 5 ms) in %.0f s of a 440 Hz tone\n", name, count_gaps(x),
                seconds);
  };
  window("idle library", [] {});
  // The first round scans the 100 new files; while the window lasts, further
  // rounds rescan and import 25,000 more tracks each, so the load covers it.
  bool load_ok = true;
  int rounds = 0;
  double first_round_s = 0;
  window("scan of 100 new files + 25,000-track import", [&] {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (load_ok && Clock::now() < until) {
      std::string more = "{\"source\":\"more" + std::to_string(rounds) + "\",\"tracks\":[";
      for (int i = 0; i < 25000; ++i) {
        const int n = 100000 + rounds * 25000 + i;
        more += (i ? "," : "") + track_json(n, "More/m" + std::to_string(n) + ".mp3");
      }
      more += "],\"playlists\":[]}";
      const auto t0 = Clock::now();
      const std::string scan_id = std::to_string(5001 + 2 * rounds);
      const std::string import_id = std::to_string(5002 + 2 * rounds);
      h.send("{\"id\":" + scan_id + ",\"cmd\":\"scan_library\",\"args\":{}}\n");
      h.send("{\"id\":" + import_id +
             ",\"cmd\":\"import_collection\",\"args\":{\"payload\":" + more + "}}\n");
      std::vector<std::string> answers;
      wait_for_answers(h, {"{\"id\":" + scan_id + ",", "{\"id\":" + import_id + ","}, answers);
      if (rounds == 0) first_round_s = std::chrono::duration<double>(Clock::now() - t0).count();
      load_ok = answers[0].find("\"ok\"") != std::string::npos &&
                answers[1].find("\"ok\"") != std::string::npos;
      ++rounds;
    }
  });
  std::printf("  (%s: the first scan and import took %.1f s; %d rounds in the window)\n",
              load_ok ? "all answered" : "a round FAILED", first_round_s, rounds);

  if (!latency_ms.empty()) {
    std::printf("command to sound: median %.1f ms, max %.1f ms over %zu plays (goal <= 40 ms)\n",
                latency_ms[latency_ms.size() / 2], latency_ms.back(), latency_ms.size());
  } else {
    std::printf("command to sound: no sound heard\n");
  }
  std::printf(
      "stream buffers: 10 ms blocks, at most 3 in the server; buffer latency %s, sink latency %s\n",
      buffer_latency.c_str(), sink_latency.c_str());
  std::printf("real-time scheduling of the output thread: %s\n",
              rt > 0 ? "granted" : "not granted (normal priority)");
  h.finish();
  const std::string err = h.stderr_text();
  if (!err.empty()) std::printf("harness said: %s", err.c_str());

  // The same stops on both routes, one after the other in this run.
  stops_on_route("PulseAudio route", pulse, pulse.client_env(), scratch.path() / "data", volumes,
                 scratch.path() / "harness-pulse-err.txt");
  stops_on_route("ALSA route (pulse plugin, handle_underrun)", pulse, pulse.alsa_route_env(),
                 scratch.path() / "data", volumes, scratch.path() / "harness-alsa-err.txt");
  return load_ok ? 0 : 1;
}
