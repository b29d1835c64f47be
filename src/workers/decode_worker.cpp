#include "workers/decode_worker.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "decode/audio_source.hpp"
#include "decode/decode.hpp"
#include "workers/deck_segments.hpp"
#include "workers/decode_jobs.hpp"
#include "workers/decode_pool.hpp"
#include "workers/wire.hpp"

namespace vesko {

namespace {

constexpr int kSocketFd = 3;
constexpr const char* kNoMemoryText = "decode: not enough memory for the decoded audio";

struct TestHooks {
  std::string crash_on;  // a path containing this text crashes the worker
  std::string hang_on;   // a path containing this text never gets an answer
};

void apply_hooks(const TestHooks& hooks, const std::string& path) {
  if (!hooks.crash_on.empty() && path.find(hooks.crash_on) != std::string::npos) {
    std::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (!hooks.hang_on.empty() && path.find(hooks.hang_on) != std::string::npos) {
    for (;;) ::pause();
  }
}

// What a deck decoding of frames [first, end) will likely hold, from the
// container's claim but never more than the file's bytes could fill: only for
// setting pages aside, never trusted beyond that.
size_t expected_deck_bytes(const std::filesystem::path& path, uint64_t first, uint64_t end,
                           uint64_t most) {
  constexpr uint64_t kMostStaged = uint64_t{2} << 30;
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return 0;
  const AudioSource& src = **opened;
  const uint64_t last = end == kToStreamEnd ? src.estimated_frames() : end;
  if (last <= first) return 0;
  const uint64_t frames = std::min({last - first, src.frames_file_can_hold() + 4096, most,
                                    kDeckDecodeSeconds * src.sample_rate() + src.sample_rate()});
  return static_cast<size_t>(std::min(kMostStaged, 8 * frames));
}

std::string answer(const AnyRequest& req, int& fd) {
  fd = -1;
  if (req.kind == RequestKind::Plan) {
    auto plan = plan_deck_decode(req.mono.path);
    return plan.ok() ? encode_plan_reply(*plan) : encode_error_reply(plan.error());
  }
  if (req.kind == RequestKind::Segment) {
    // A part that runs out of memory is only a part: the caller then decodes
    // the file in one piece, and that decoding answers for the memory.
    try {
      wire::StagedMemfd staged(expected_deck_bytes(req.mono.path, req.first, req.end, req.most));
      auto part = decode_deck_segment(req.mono.path, req.first, req.end, req.most);
      if (!part.ok()) return encode_error_reply(part.error());
      if (part->clean) {
        const size_t count = part->samples.size();
        part->samples.insert(part->samples.end(), part->seam.begin(), part->seam.end());
        fd = staged.seal(part->samples.data(), part->samples.size() * sizeof(float));
        part->samples.resize(count);
        if (fd < 0) return encode_error_reply(kNoMemoryText);
      }
      return encode_segment_reply(*part);
    } catch (const std::bad_alloc&) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return encode_error_reply(kNoMemoryText);
    }
  }
  if (req.kind == RequestKind::Stereo) {
    wire::StagedMemfd staged(expected_deck_bytes(req.mono.path, 0, kToStreamEnd, kToStreamEnd));
    auto buffer = decode_to_stereo(req.mono.path);
    if (!buffer.ok()) return encode_error_reply(buffer.error());
    fd = staged.seal(buffer->samples.data(), buffer->samples.size() * sizeof(float));
    if (fd < 0) return encode_error_reply(kNoMemoryText);
    return encode_stereo_reply(*buffer);
  }
  // An analyser that runs out of memory says nothing of the audio: the answer
  // says so, rather than the crash an escaped exception would be.
  try {
    auto result = decode_and_analyse_here(req.mono);
    if (!result.ok()) return encode_error_reply(result.error());
    if (!result->samples.empty()) {
      fd = wire::sealed_memfd(result->samples.data(), result->samples.size() * sizeof(int16_t));
      if (fd < 0) return encode_error_reply(kNoMemoryText);
    }
    return encode_mono_reply(*result);
  } catch (const std::bad_alloc&) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return encode_error_reply(kNoMemoryText);
  }
}

[[noreturn]] void serve(const TestHooks& hooks) {
  // Nothing of the parent's but the socket and the standard streams stays open.
  ::close_range(kSocketFd + 1, ~0U, 0);
  std::signal(SIGPIPE, SIG_IGN);
  std::string bytes;
  for (;;) {
    int fd_in = -1;
    const auto got = wire::receive_message(kSocketFd, bytes, fd_in);
    if (fd_in >= 0) ::close(fd_in);
    if (got != wire::Received::Message) ::_exit(0);
    AnyRequest req;
    if (!decode_request(bytes, req)) ::_exit(2);
    apply_hooks(hooks, req.mono.path.native());
    int fd = -1;
    const std::string reply = answer(req, fd);
    const bool sent = wire::send_message(kSocketFd, reply, fd);
    if (fd >= 0) ::close(fd);
    if (!sent) ::_exit(0);
  }
}

}  // namespace

void run_decode_worker_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kDecodeWorkerFlag) {
    enable_decode_workers("/proc/self/exe");
    return;
  }
  TestHooks hooks;
  pid_t parent = -1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--parent") parent = static_cast<pid_t>(std::strtol(argv[i + 1], nullptr, 10));
    if (flag == "--crash-on") hooks.crash_on = argv[i + 1];
    if (flag == "--hang-on") hooks.hang_on = argv[i + 1];
  }
  // Ends with the program, even when stuck in a decoder. A program that ended
  // before the signal was asked for has left this process to another parent:
  // then there is no one to serve.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent <= 0 || ::getppid() != parent) ::_exit(0);
  if (getpriority(PRIO_PROCESS, 0) < kDecodeWorkerNice)
    setpriority(PRIO_PROCESS, 0, kDecodeWorkerNice);
  serve(hooks);
}

}  // namespace vesko
