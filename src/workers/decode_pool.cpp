#include "workers/decode_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string_view>

#include "decode/decode.hpp"
#include "workers/decode_worker.hpp"
#include "workers/wire.hpp"

extern char** environ;

namespace vesko {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnreadableText = "decode: the decoder gave an unreadable answer";

std::string crashed_text(int signal) {
  return "decode: the decoder crashed (signal " + std::to_string(signal) + ")";
}

// One worker process and our end of its socket.
class WorkerProcess {
 public:
  static std::unique_ptr<WorkerProcess> start(const std::string& program,
                                              const DecodeWorkerSettings& settings,
                                              std::string& error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      error = std::string(kDecoderNotStartedText) + ": " + std::strerror(errno);
      return nullptr;
    }
    // The worker ends itself when this process has gone (see decode_worker.cpp).
    std::vector<std::string> args = {program, kDecodeWorkerFlag, "--parent",
                                     std::to_string(::getpid())};
    if (!settings.crash_on.empty()) args.insert(args.end(), {"--crash-on", settings.crash_on});
    if (!settings.hang_on.empty()) args.insert(args.end(), {"--hang-on", settings.hang_on});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      error = std::string(kDecoderNotStartedText) + ": " + std::strerror(rc);
      return nullptr;
    }
    return std::unique_ptr<WorkerProcess>(new WorkerProcess(pid, sv[0]));
  }

  ~WorkerProcess() {
    if (sock_ >= 0) ::close(sock_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }

  // Sends one request and waits for its reply. On any failure the process is
  // ended and reaped, and `error` holds the file's failure text.
  bool exchange(const std::string& request, std::chrono::milliseconds limit, std::string& reply,
                int& fd, std::string& error) {
    fd = -1;
    if (!wire::send_message(sock_, request)) return lost(error);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return hung(error);
      pollfd p{sock_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lost(error);
      if (n == 0) return hung(error);
      break;
    }
    switch (wire::receive_message(sock_, reply, fd)) {
      case wire::Received::Message:
        return true;
      case wire::Received::Closed:
        return lost(error);
      case wire::Received::Failed:
        return garbled(error);
    }
    return lost(error);
  }

  // The answer could not be read: the worker is not to be trusted again.
  bool garbled(std::string& error) {
    end_now();
    error = kUnreadableText;
    return false;
  }

 private:
  WorkerProcess(pid_t pid, int sock) : pid_(pid), sock_(sock) {}

  // Waits for the process; with `block` false, for at most two seconds.
  std::optional<int> reap(bool block) {
    int status = 0;
    for (int tries = 0;; ++tries) {
      const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        pid_ = -1;  // not ours to wait for (reaped elsewhere)
        return std::nullopt;
      }
      if (tries >= 2000) return std::nullopt;
      ::usleep(1000);
    }
  }

  void end_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }

  // The socket closed or failed: the worker ended or is ending.
  bool lost(std::string& error) {
    const auto status = pid_ > 0 ? reap(false) : std::nullopt;
    if (!status) {
      end_now();
      error = kDecoderHungText;
    } else if (WIFSIGNALED(*status)) {
      error = crashed_text(WTERMSIG(*status));
    } else {
      error = "decode: the decoder ended (status " + std::to_string(WEXITSTATUS(*status)) + ")";
    }
    return false;
  }

  bool hung(std::string& error) {
    end_now();
    error = kDecoderHungText;
    return false;
  }

  pid_t pid_;
  int sock_;
};

struct Pool {
  std::mutex mutex;
  std::string program;          // empty: decode in-process
  std::string started_program;  // what the idle workers run
  DecodeWorkerSettings settings;
  uint64_t generation = 0;
  std::vector<std::unique_ptr<WorkerProcess>> idle;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: detached threads may still use it
  return *p;
}

size_t workers_kept(const DecodeWorkerSettings& s) {
  return s.workers ? s.workers : std::max(1u, std::thread::hardware_concurrency());
}

// Workers are started by one thread that lives as long as the program: the
// parent-death signal follows the thread that started a worker, and the
// thread of a request may end long before its worker. The thread runs at the
// workers' priority, which they inherit from their first instruction on, so
// that starting them never competes with the program's own start-up.
class Starter {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!running_) {
        running_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    changed_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kDecodeWorkerNice);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
};

Starter& starter() {
  static Starter* s = new Starter;  // never destroyed: its thread runs to the end
  return *s;
}

struct Lease {
  std::unique_ptr<WorkerProcess> worker;
  DecodeWorkerSettings settings;
  uint64_t generation = 0;
};

// An idle worker of the current generation, if any.
bool take_idle(Lease& l) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  l.settings = p.settings;
  l.generation = p.generation;
  if (p.idle.empty()) return false;
  l.worker = std::move(p.idle.back());
  p.idle.pop_back();
  return true;
}

std::optional<Lease> lease(std::string& error) {
  Lease l;
  if (take_idle(l)) return l;
  // Started on the starter's thread; a worker started ahead that comes free
  // meanwhile is taken instead.
  std::promise<std::optional<Lease>> promised;
  auto future = promised.get_future();
  starter().post([&promised, &error] {
    Lease got;
    if (!take_idle(got)) {
      std::string program;
      {
        std::lock_guard lock(pool().mutex);
        program = pool().program;
      }
      got.worker = WorkerProcess::start(program, got.settings, error);
    }
    if (got.worker) {
      promised.set_value(std::move(got));
    } else {
      promised.set_value(std::nullopt);
    }
  });
  return future.get();
}

void give_back(Lease l) {
  Pool& p = pool();
  std::unique_ptr<WorkerProcess> surplus;
  {
    std::lock_guard lock(p.mutex);
    if (l.generation == p.generation && p.idle.size() < workers_kept(p.settings)) {
      p.idle.push_back(std::move(l.worker));
    } else {
      surplus = std::move(l.worker);
    }
  }
}

// One request on one worker. The reader turns the reply into the result, or
// answers false for garbage. `worker_failed` tells a worker's failure (crash,
// hang, garbage) from the decoder's own error text.
template <class T, class Read>
Result<T> call(const std::filesystem::path& path, const std::string& request, Read read,
               bool* worker_failed = nullptr) {
  if (worker_failed) *worker_failed = true;
  std::string error;
  auto l = lease(error);
  if (!l) return Err(error);
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  const auto limit = decode_answer_limit(l->settings, ec ? 0 : bytes);
  std::string reply;
  int fd = -1;
  if (!l->worker->exchange(request, limit, reply, fd, error)) return Err(error);
  Result<T> out = Err(kUnreadableText);
  if (!read(reply, fd, out)) {
    l->worker->garbled(error);
    return Err(error);
  }
  give_back(std::move(*l));
  if (worker_failed) *worker_failed = false;
  return out;
}

bool in_process() {
  std::lock_guard lock(pool().mutex);
  return pool().program.empty();
}

// Parts of at least this long are worth a worker of their own.
constexpr uint64_t kSegmentSeconds = 20;

// What reading a stream up to a frame costs beside decoding it, for parts that
// read the file from its start (Ogg): about an eighth, measured on Vorbis.
constexpr double kReadShare = 0.125;

// Where part k of `parts` starts. Parts that first read the file up to their
// cut get shorter the later they start, so that all end about together: the
// part from s to s' costs kReadShare x s + (s' - s), the same for every part.
uint64_t part_start(uint64_t frames, size_t k, size_t parts, bool reads_from_start) {
  if (!reads_from_start || k == 0 || k == parts) return frames * k / parts;
  const double keep = 1.0 - kReadShare;
  const double at = (1.0 - std::pow(keep, static_cast<double>(k))) /
                    (1.0 - std::pow(keep, static_cast<double>(parts)));
  return std::min(frames, static_cast<uint64_t>(static_cast<double>(frames) * at));
}

}  // namespace

// A worker's failure in any part is the file's failure.
std::optional<Result<DeckBuffer>> decode_deck_buffer_in_parts(const std::filesystem::path& path) {
  const size_t workers = decode_worker_count();
  if (workers < 2 || in_process()) return std::nullopt;
  bool worker_failed = false;
  auto plan = call<DeckPlan>(path, encode_plan_request(path), decode_plan_reply, &worker_failed);
  if (!plan.ok()) {
    if (worker_failed) return Result<DeckBuffer>(Err(plan.error()));
    return std::nullopt;
  }
  const uint64_t rate = plan->sample_rate;
  const uint64_t frames = plan->estimated_frames;
  // A claim near the decks' limit leaves the stop rule to the serial decoding.
  const bool by_packets = !plan->independent && plan->preroll > 0;
  if ((!plan->independent && !by_packets) || frames >= kDeckDecodeSeconds * rate / 2)
    return std::nullopt;
  const size_t parts = std::min<uint64_t>(workers, frames / (kSegmentSeconds * rate));
  if (parts < 2) return std::nullopt;

  // The claim is only a claim: a header that under-reports the length leaves
  // the parts far longer than planned. Each part may hold its share of the
  // hour, twice its planned length or more, and stops as soon as it passes
  // that; the parts together then never hold more than the hour, and a file
  // that needs more is decoded in one piece, which stops at the hour itself.
  const uint64_t limit = kDeckDecodeSeconds * rate;
  std::vector<std::optional<Result<SegmentReply>>> replies(parts);
  std::vector<char> failed(parts, 0);
  auto run = [&](size_t k) {
    const uint64_t first = part_start(frames, k, parts, plan->reads_from_start);
    const uint64_t next = part_start(frames, k + 1, parts, plan->reads_from_start);
    const uint64_t end = k + 1 == parts ? kToStreamEnd : next;
    const auto most =
        static_cast<uint64_t>(static_cast<unsigned __int128>(limit) * (next - first) / frames);
    bool lost = false;
    replies[k].emplace(call<SegmentReply>(path, encode_segment_request(path, first, end, most),
                                          decode_segment_reply, &lost));
    failed[k] = lost;
  };
  {
    std::vector<std::jthread> threads;
    for (size_t k = 1; k < parts; ++k) threads.emplace_back(run, k);
    run(0);
  }
  uint64_t count = 0;
  for (size_t k = 0; k < parts; ++k) {
    const Result<SegmentReply>& reply = *replies[k];
    if (!reply.ok()) {
      if (failed[k]) return Result<DeckBuffer>(Err(reply.error()));
      return std::nullopt;
    }
    const SegmentReply& r = reply.value();
    const uint64_t first = part_start(frames, k, parts, plan->reads_from_start);
    const uint64_t end = part_start(frames, k + 1, parts, plan->reads_from_start);
    if (!r.clean || r.sample_rate != rate) return std::nullopt;
    // Cut at frames, a part holds exactly its range; cut at packets, what its
    // packets give, and after the first a seam to hold against the part before.
    if (!by_packets && k + 1 < parts && r.count != 2 * (end - first)) return std::nullopt;
    if (r.seam > 0 && (!by_packets || k == 0)) return std::nullopt;
    if (by_packets && k > 0 && (r.seam == 0 || r.seam > replies[k - 1]->value().count))
      return std::nullopt;
    count += r.count;
  }
  DeckBuffer out;
  out.sample_rate = static_cast<uint32_t>(rate);
  out.frames = count / 2;
  if (out.frames >= limit) return std::nullopt;
  std::vector<std::vector<float>> seams(parts);
  try {
    if (answer_copies_fail()) throw std::bad_alloc();
    out.samples.reserve(count);  // one block for every part
    advise_huge_tail(out.samples);
    out.samples.resize(count);
    for (size_t k = 0; k < parts; ++k) seams[k].resize(replies[k]->value().seam);
  } catch (const std::bad_alloc&) {
    return Result<DeckBuffer>(Err(decode_out_of_memory_text(out.frames)));
  }
  std::vector<char> copied(parts, 0);
  std::vector<uint64_t> starts(parts, 0);
  {
    std::vector<std::jthread> threads;
    uint64_t at = 0;
    for (size_t k = 0; k < parts; ++k) {
      const SegmentReply& part = replies[k]->value();
      starts[k] = at;
      threads.emplace_back([&part, &copied, &seam = seams[k], k, dst = out.samples.data() + at] {
        const size_t bytes = part.count * sizeof(float);
        copied[k] = part.samples->read(dst, 0, bytes) &&
                    part.samples->read(seam.data(), bytes, part.seam * sizeof(float));
      });
      at += part.count;
    }
  }
  if (std::find(copied.begin(), copied.end(), 0) != copied.end()) return std::nullopt;
  // Each part's pre-roll must have ended where the part before it did: else
  // the decoder had not settled by the cut, and the file is decoded whole.
  for (size_t k = 1; by_packets && k < parts; ++k) {
    const std::vector<float>& seam = seams[k];
    if (std::memcmp(seam.data(), out.samples.data() + starts[k] - seam.size(),
                    seam.size() * sizeof(float)) != 0)
      return std::nullopt;
  }
  return Result<DeckBuffer>(std::move(out));
}

void enable_decode_workers(std::string program) {
  std::vector<std::unique_ptr<WorkerProcess>> old;  // ended once the lock is released
  std::lock_guard lock(pool().mutex);
  Pool& p = pool();
  // Workers of another program must not serve again; those of this one wait
  // through a spell of decoding in-process.
  if (!program.empty() && program != p.started_program) {
    ++p.generation;
    old.swap(p.idle);
    p.started_program = program;
  }
  p.program = std::move(program);
}

bool decode_workers_enabled() {
  return !in_process();
}

void set_decode_worker_settings(const DecodeWorkerSettings& settings) {
  std::vector<std::unique_ptr<WorkerProcess>> old;
  {
    std::lock_guard lock(pool().mutex);
    Pool& p = pool();
    // Workers started with other hooks must not serve again; a new count or
    // limit applies to the workers already running.
    if (settings.crash_on != p.settings.crash_on || settings.hang_on != p.settings.hang_on) {
      ++p.generation;
      old.swap(p.idle);
    }
    p.settings = settings;
  }
}

DecodeWorkerSettings decode_worker_settings() {
  std::lock_guard lock(pool().mutex);
  return pool().settings;
}

size_t decode_worker_count() {
  return workers_kept(decode_worker_settings());
}

void start_decode_workers_ahead() {
  if (in_process()) return;
  const size_t count = decode_worker_count();
  // One job per worker, so that a request arriving meanwhile waits for one
  // start at most.
  for (size_t i = 0; i < count; ++i) {
    starter().post([] {
      Pool& p = pool();
      DecodeWorkerSettings settings;
      std::string program;
      uint64_t generation = 0;
      {
        std::lock_guard lock(p.mutex);
        if (p.program.empty() || p.idle.size() >= workers_kept(p.settings)) return;
        settings = p.settings;
        program = p.program;
        generation = p.generation;
      }
      std::string error;  // a worker that cannot start now is tried again when wanted
      auto worker = WorkerProcess::start(program, settings, error);
      if (!worker) return;
      std::lock_guard lock(p.mutex);  // released before a worker not kept is ended
      if (generation == p.generation && p.idle.size() < workers_kept(p.settings))
        p.idle.push_back(std::move(worker));
    });
  }
}

void end_idle_decode_workers() {
  std::vector<std::unique_ptr<WorkerProcess>> old;  // ended once the lock is released
  std::lock_guard lock(pool().mutex);
  old.swap(pool().idle);
}

bool decode_worker_unavailable(const std::string& error) {
  return error == kDecoderHungText || error.rfind(kDecoderNotStartedText, 0) == 0;
}

bool decode_failure_is_lasting(const std::string& error) {
  if (decode_worker_unavailable(error) || error == kUnreadableText) return false;
  auto starts = [&](std::string_view head) { return error.rfind(head, 0) == 0; };
  if (starts("open: ") || starts("decode: the decoder ended") ||
      starts("decode: not enough memory")) {
    return false;
  }
  // A crash is the file's when the decoder faulted; any other signal came from outside.
  if (starts("decode: the decoder crashed")) {
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
      if (error == crashed_text(fault)) return true;
    }
    return false;
  }
  // What the medium or the memory answered while the file was read.
  static const std::string passing[] = {std::strerror(EIO), std::strerror(ENOMEM),
                                        std::strerror(ENODEV), std::strerror(ENXIO)};
  for (const std::string& text : passing) {
    if (error.find(text) != std::string::npos) return false;
  }
  return true;
}

std::chrono::milliseconds decode_answer_limit(const DecodeWorkerSettings& settings,
                                              uint64_t file_bytes) {
  const uint64_t mib = file_bytes >> 20;
  const auto per = static_cast<uint64_t>(settings.answer_limit_per_mib.count());
  const uint64_t extra =
      per != 0 && mib > (uint64_t{1} << 40) / per ? uint64_t{1} << 40 : mib * per;
  return settings.answer_limit + std::chrono::milliseconds(static_cast<int64_t>(extra));
}

namespace {
std::atomic<uint64_t> mono_decodes{0};
}  // namespace

uint64_t mono_decodes_asked() {
  return mono_decodes.load();
}

Result<MonoAnalyses> decode_and_analyse(const MonoRequest& request) {
  mono_decodes.fetch_add(1);
  if (in_process()) return decode_and_analyse_here(request);
  return call<MonoAnalyses>(request.path, encode_request(request), decode_mono_reply);
}

Result<DeckBuffer> decode_deck_buffer(const std::filesystem::path& path) {
  if (in_process()) return decode_to_stereo(path);
  if (auto parts = decode_deck_buffer_in_parts(path)) return std::move(*parts);
  return call<DeckBuffer>(path, encode_stereo_request(path), decode_stereo_reply);
}

DecodeBatch::DecodeBatch(std::vector<MonoRequest> jobs)
    : jobs_(std::move(jobs)), results_(jobs_.size()) {
  // Without workers each job is decoded when it is taken, one after another,
  // as it always was in the program.
  const size_t threads = in_process() ? 0 : std::min(decode_worker_count(), jobs_.size());
  window_ = std::max<size_t>(1, 2 * threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

DecodeBatch::~DecodeBatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void DecodeBatch::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock,
                  [&] { return stop_ || (next_ < jobs_.size() && next_ < taken_ + window_); });
    if (stop_) return;
    const size_t index = next_++;
    lock.unlock();
    auto result = decode_and_analyse(jobs_[index]);
    lock.lock();
    if (index >= taken_) results_[index].emplace(std::move(result));  // else skipped meanwhile
    changed_.notify_all();
  }
}

Result<MonoAnalyses> DecodeBatch::take(size_t index) {
  if (threads_.empty()) return decode_and_analyse(jobs_[index]);
  std::unique_lock lock(mutex_);
  // Jobs before this one will not be taken: let the window move past them, or
  // a run of skipped jobs could keep this one from ever starting.
  for (size_t j = taken_; j < index; ++j) results_[j].reset();
  taken_ = std::max(taken_, index);
  changed_.notify_all();
  changed_.wait(lock, [&] { return results_[index].has_value(); });
  Result<MonoAnalyses> out = std::move(*results_[index]);
  results_[index].reset();
  taken_ = std::max(taken_, index + 1);
  changed_.notify_all();
  return out;
}

}  // namespace vesko
