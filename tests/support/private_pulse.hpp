// A PulseAudio server of the test's own: one null sink ("vesko_null", float32
// stereo, 48 kHz unless asked otherwise) on a socket in a temporary folder, with its own runtime
// folder and home, so no server of the machine is seen or touched. Children started while a
// PulseEnvironment is held talk to it; the monitor can be recorded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesko::test {

namespace fs = std::filesystem;

class PrivatePulse {
 public:
  explicit PrivatePulse(const std::filesystem::path& dir, uint32_t rate = 48000);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Starts the server and waits until it answers (false after 30 s or when
  // the program is missing; `error()` then says why).
  bool start();
  // SIGKILL, as a crash would: clients see their connection drop.
  void kill_server();
  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // "unix:/…/native"
  std::string server() const;
  std::string sink() const { return "vesko_null"; }
  // The sink's sample rate, and the server's own.
  uint32_t rate() const { return rate_; }
  // Variables for a child: PULSE_SERVER, PULSE_RUNTIME_PATH, HOME,
  // XDG_RUNTIME_DIR, and an ALSA configuration with no device.
  std::vector<std::pair<std::string, std::string>> client_env() const;
  // Variables for a child that reaches this server only through ALSA: its own
  // PulseAudio path points at a socket where nothing answers, and ALSA's
  // "default" (device and control) is the pulse plugin on this server, which
  // reports the server's underruns to the program (`handle_underrun true`).
  std::vector<std::pair<std::string, std::string>> alsa_route_env() const;
  // `pactl` with these arguments against this server; its standard output.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path dir_;
  uint32_t rate_;
  pid_t pid_ = -1;
  std::string error_;
};

// Sets the client variables of a server (or of one that is not there) for
// this process and its children, and restores the old values when it ends.
class PulseEnvironment {
 public:
  explicit PulseEnvironment(const std::vector<std::pair<std::string, std::string>>& vars);
  ~PulseEnvironment();
  PulseEnvironment(const PulseEnvironment&) = delete;
  PulseEnvironment& operator=(const PulseEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The client variables of a server that does not exist in `dir`, and an ALSA
// configuration with no device: no output device at all.
std::vector<std::pair<std::string, std::string>> no_sound_env(const std::filesystem::path& dir);

// parec on the sink's monitor: float32 stereo at the sink's rate into a file.
class MonitorRecorder {
 public:
  MonitorRecorder(const PrivatePulse& pulse, const std::filesystem::path& file);
  ~MonitorRecorder();
  // Stops recording and answers the interleaved samples.
  std::vector<float> stop();

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

// Runs a program (no shell) with output to /dev/null; its exit status or -1.
int run_quiet(const std::vector<std::string>& argv);

// ---- implementation

namespace pulse_detail {

inline pid_t spawn(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline int wait_exit(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pulse_detail

inline int run_quiet(const std::vector<std::string>& argv) {
  pid_t pid = pulse_detail::spawn(argv, "/dev/null", "/dev/null");
  if (pid < 0) return -1;
  return pulse_detail::wait_exit(pid);
}

inline PrivatePulse::PrivatePulse(const fs::path& dir, uint32_t rate) : dir_(dir), rate_(rate) {
  fs::create_directories(dir_ / "runtime");
  fs::create_directories(dir_ / "home");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(dir_ / "no-devices.conf") << "# no sound devices\n";
  // As a desktop's server runs: its mixing threads real-time where allowed.
  fs::create_directories(dir_ / "home" / ".config" / "pulse");
  std::ofstream(dir_ / "home" / ".config" / "pulse" / "daemon.conf")
      << "high-priority = yes\nnice-level = -15\nrealtime-scheduling = yes\nrealtime-priority = "
         "9\n";
}

inline PrivatePulse::~PrivatePulse() {
  kill_server();
}

inline std::string PrivatePulse::server() const {
  return "unix:" + (dir_ / "native").string();
}

inline std::vector<std::pair<std::string, std::string>> PrivatePulse::client_env() const {
  return {{"PULSE_SERVER", server()},
          {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()},
          {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
          {"HOME", (dir_ / "home").string()},
          {"ALSA_CONFIG_PATH", (dir_ / "no-devices.conf").string()}};
}

inline std::vector<std::pair<std::string, std::string>> PrivatePulse::alsa_route_env() const {
  const fs::path conf = dir_ / "alsa-pulse.conf";
  std::ofstream(conf) << "pcm.!default {\n  type pulse\n  server \"" << server()
                      << "\"\n  device \"" << sink()
                      << "\"\n  handle_underrun true\n}\nctl.!default {\n  type pulse\n  server \""
                      << server() << "\"\n}\n";
  auto env = client_env();
  for (auto& [name, value] : env) {
    if (name == "PULSE_SERVER") value = "unix:" + (dir_ / "no-server-here").string();
    if (name == "ALSA_CONFIG_PATH") value = conf.string();
  }
  return env;
}

inline std::vector<std::pair<std::string, std::string>> no_sound_env(const fs::path& dir) {
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "home");
  std::ofstream(dir / "no-devices.conf") << "# no sound devices\n";
  return {{"PULSE_SERVER", "unix:" + (dir / "no-server-here").string()},
          {"PULSE_RUNTIME_PATH", (dir / "runtime").string()},
          {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
          {"HOME", (dir / "home").string()},
          {"ALSA_CONFIG_PATH", (dir / "no-devices.conf").string()}};
}

inline bool PrivatePulse::start() {
  if (pid_ > 0) return true;
  PulseEnvironment env(client_env());
  const std::string socket = (dir_ / "native").string();
  pid_ = pulse_detail::spawn(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--disallow-module-loading=no", "--log-target=stderr", "--log-level=error", "-L",
       "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
       "module-null-sink sink_name=vesko_null format=float32le rate=" + std::to_string(rate_) +
           " channels=2"},
      "/dev/null", (dir_ / "server.log").string());
  if (pid_ < 0) {
    error_ = "cannot run pulseaudio (is the pulseaudio package installed?)";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "pulseaudio ended: " + pulse_detail::read_file(dir_ / "server.log");
      return false;
    }
    if (fs::exists(socket) && run_quiet({"pactl", "--server=" + server(), "info"}) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "pulseaudio did not answer: " + pulse_detail::read_file(dir_ / "server.log");
  kill_server();
  return false;
}

inline void PrivatePulse::kill_server() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  pulse_detail::wait_exit(pid_);
  pid_ = -1;
}

inline std::optional<std::string> PrivatePulse::pactl(const std::vector<std::string>& args) const {
  PulseEnvironment env(client_env());
  std::vector<std::string> argv = {"pactl", "--server=" + server()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = dir_ / "pactl.out";
  pid_t pid = pulse_detail::spawn(argv, out.string(), "/dev/null");
  if (pid < 0 || pulse_detail::wait_exit(pid) != 0) return std::nullopt;
  return pulse_detail::read_file(out);
}

inline PulseEnvironment::PulseEnvironment(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
}

inline PulseEnvironment::~PulseEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

inline MonitorRecorder::MonitorRecorder(const PrivatePulse& pulse, const fs::path& file)
    : file_(file) {
  PulseEnvironment env(pulse.client_env());
  pid_ = pulse_detail::spawn(
      {"parec", "--server=" + pulse.server(), "--device=" + pulse.sink() + ".monitor",
       "--format=float32le", "--rate=" + std::to_string(pulse.rate()), "--channels=2",
       "--latency-msec=10", "--raw"},
      file_.string(), "/dev/null");
}

inline MonitorRecorder::~MonitorRecorder() {
  if (pid_ > 0) stop();
}

inline std::vector<float> MonitorRecorder::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    pulse_detail::wait_exit(pid_);
    pid_ = -1;
  }
  std::string bytes = pulse_detail::read_file(file_);
  std::vector<float> samples(bytes.size() / sizeof(float));
  // A recorder that got nothing yet (a server just back) wrote no byte.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace vesko::test
