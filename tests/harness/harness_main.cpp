// vesko-harness: runs the program's set-up hook headlessly on a given data
// directory and answers commands read as JSON lines from standard input.
//
//   vesko-harness --data-dir DIR [--volumes FILE] [--null-audio]
//
// Like the program it opens the system's default output device; --null-audio
// runs the audio output thread on the device-less backend instead, which
// renders the decks at real-time pace (48 kHz stereo, 512-frame blocks).
//
// Each input line is {"id": <any JSON>, "cmd": "<name>", "args": {...}} (no
// "args" means {}). Each answer is one line, {"id": ..., "ok": <value>} or
// {"id": ..., "err": "<text>"}, written when the call completes, so answers to
// asynchronous commands come in the order they finish. Blank lines are skipped.
// The program exits 0 once standard input is closed and every answer is written;
// as the window's close does, the end of input first writes the plays still
// queued (see PlayLog::write_before_exit).
//
// One call is the harness's own, for tests of the output: "harness_audio_output"
// answers {"running": <a stream runs>, "underruns": <recovered underruns so far>}.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "engine/output_status.hpp"
#include "lib/bridge.hpp"
#include "lib/setup.hpp"
#include "linux/drives.hpp"
#include "recording/recorded_sets.hpp"
#include "workers/decode_pool.hpp"
#include "workers/decode_worker.hpp"

namespace {

using vesko::JsonWriter;
using vesko::JValue;
using vesko::Reply;

std::mutex out_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer(const JValue& id, const Reply& reply) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("id");
  write_json(w, id);
  if (reply.ok) {
    w.key("ok");
    w.raw(reply.text);
  } else {
    w.key("err");
    w.string(reply.text);
  }
  w.end_object();
  write_line(out);
}

// Calls not yet answered.
std::mutex pending_mutex;
std::condition_variable pending_done;
size_t pending = 0;

void finish_one() {
  std::lock_guard lock(pending_mutex);
  if (--pending == 0) pending_done.notify_all();
}

struct ParsedRequest {
  JValue id;
  std::string cmd;
  std::shared_ptr<JValue> args;
};

// The whole request; an error carries the id when one could be read.
vesko::Result<ParsedRequest> parse_request(const std::string& line, JValue& id) {
  auto parsed = vesko::parse_json(line);
  if (!parsed) return vesko::Err("request is not JSON: " + parsed.error());
  JValue& req = parsed.value();
  if (req.kind != JValue::Kind::Object) return vesko::Err("request is not a JSON object");
  if (const JValue* found = req.find("id")) id = *found;
  const JValue* cmd = req.find("cmd");
  if (!cmd || cmd->kind != JValue::Kind::String) {
    return vesko::Err("request has no string `cmd`");
  }
  ParsedRequest out{id, cmd->s, std::make_shared<JValue>()};
  out.args->kind = JValue::Kind::Object;
  for (auto& [key, value] : req.members) {
    if (key != "args") continue;
    if (value.kind != JValue::Kind::Object) {
      return vesko::Err("request `args` is not a JSON object");
    }
    *out.args = std::move(value);
    break;
  }
  return out;
}

// The output's state as tests read it; the page has no such call.
constexpr std::string_view kAudioOutputCall = "harness_audio_output";

Reply audio_output_reply(const vesko::AppStates& states) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("running");
  w.boolean(states.audio && states.audio->running());
  w.key("underruns");
  w.uint64(states.audio ? states.audio->underruns() : 0);
  w.end_object();
  return Reply::value(out);
}

void begin_call() {
  std::lock_guard lock(pending_mutex);
  ++pending;
}

// Like the window's bridge: the reading thread looks only at the id and the
// name; an asynchronous command's arguments are parsed on its worker.
bool dispatch_unparsed(const vesko::AppStates& states, std::shared_ptr<const std::string> line) {
  vesko::EnvelopeMember wanted[] = {{"id", std::nullopt}, {"cmd", std::nullopt}};
  if (!vesko::scan_envelope(*line, wanted) || !wanted[1].value) return false;
  const auto name = vesko::plain_json_string(*wanted[1].value);
  if (!name) return false;
  JValue id;
  if (wanted[0].value) {
    auto parsed = vesko::parse_json(*wanted[0].value);
    if (!parsed) return false;
    id = std::move(parsed.value());
  }
  if (*name == kAudioOutputCall) {
    answer(id, audio_output_reply(states));
    return true;
  }
  vesko::ArgsSource args = [line]() -> vesko::Result<std::shared_ptr<JValue>> {
    JValue ignored;
    auto request = parse_request(*line, ignored);
    if (!request) return std::move(request).take_error();
    return std::move(request.value().args);
  };
  begin_call();
  auto respond = [id](Reply r) {
    answer(id, r);
    finish_one();
  };
  if (vesko::dispatch_command(states, std::string(*name), std::move(args), respond)) return true;
  finish_one();
  return false;
}

void handle_line(const vesko::AppStates& states, std::string text) {
  if (text.find_first_not_of(" \t\r") == std::string::npos) return;
  auto line = std::make_shared<const std::string>(std::move(text));
  if (dispatch_unparsed(states, line)) return;

  // Requests the scan could not read, and unknown names: the whole request
  // decides the answer.
  JValue id;
  auto request = parse_request(*line, id);
  if (!request) {
    answer(id, Reply::error(request.error()));
    return;
  }
  begin_call();
  auto respond = [id = request->id](Reply r) {
    answer(id, r);
    finish_one();
  };
  if (!vesko::dispatch_command(states, request->cmd, std::move(request->args), respond)) {
    answer(request->id, Reply::error(vesko::command_not_found_text(request->cmd)));
    finish_one();
  }
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: vesko-harness --data-dir DIR [--volumes FILE] [--null-audio] [--decode-workers N]\n"
      "  [--decoder-timeout-ms N] [--decoder-crash-on TEXT] [--decoder-hang-on TEXT]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  vesko::run_decode_worker_if_asked(argc, argv);
  vesko::SetupOptions options;
  vesko::DecodeWorkerSettings decoders;
  options.start_midi = false;
  std::string volumes_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--volumes" && i + 1 < argc) {
      volumes_file = argv[++i];
    } else if (arg == "--decode-workers" && i + 1 < argc) {
      decoders.workers = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--decoder-timeout-ms" && i + 1 < argc) {
      decoders.answer_limit = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--decoder-crash-on" && i + 1 < argc) {
      decoders.crash_on = argv[++i];
    } else if (arg == "--decoder-hang-on" && i + 1 < argc) {
      decoders.hang_on = argv[++i];
    } else if (arg == "--null-audio") {
      options.null_audio = true;
    } else {
      usage();
    }
  }
  if (!options.data_dir) usage();
  vesko::set_decode_worker_settings(decoders);

  // --volumes: a fixed drive table replaces the system's.
  if (!volumes_file.empty()) {
    auto installed = vesko::set_fixed_drive_table_from_file(volumes_file);
    if (!installed.ok()) {
      std::fprintf(stderr, "%s\n", installed.error().c_str());
      return 2;
    }
  }

  vesko::AppStates states = vesko::setup_hook(options);

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) handle_line(states, std::move(line));

  // The end of input is the window's close: the plays still queued are
  // written now, past whatever holds the library. The calls still running are
  // then answered, as this harness always does, and plays they queued get
  // their own chance; only what is left at the very end is reported.
  if (states.play_log) (void)states.play_log->write_before_exit();
  std::unique_lock lock(pending_mutex);
  pending_done.wait(lock, [] { return pending == 0; });
  lock.unlock();
  if (states.play_log) {
    if (auto left = states.play_log->write_before_exit()) {
      std::fprintf(stderr, "%s\n", left->c_str());
    }
  }
  // Like the program: with the detached audio thread running, leave without
  // static destructors that could race it.
  std::cout.flush();
  std::fflush(nullptr);
  _exit(0);
}
