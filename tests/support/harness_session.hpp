// vesko-harness run as a child process and spoken to one call at a time: each
// call writes one request line and waits for the answer with its id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/json.hpp"

extern char** environ;

namespace vesko::test {

class HarnessSession {
 public:
  // `flags`: extra arguments after --data-dir, e.g. {"--volumes", path, "--null-audio"}.
  // `launcher`: a program that runs the harness, with its own arguments before
  // the harness's path (e.g. {"/usr/bin/fiu-run", "-x"}); `program`: another
  // build of the harness.
  HarnessSession(const std::filesystem::path& data_dir, const std::vector<std::string>& flags,
                 const std::filesystem::path& stderr_file,
                 const std::vector<std::string>& launcher = {},
                 const std::string& program = VESKO_HARNESS_PATH)
      : stderr_file_(stderr_file) {
    int to_child[2], from_child[2];
    // Close-on-exec: the harness keeps only its standard input and output, so
    // the programs it starts (decode workers) never hold the pipes open.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_s = launcher;
    argv_s.insert(argv_s.end(), {program, "--data-dir", data_dir.string()});
    argv_s.insert(argv_s.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    // Programs started later must not hold the harness's input open.
    fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
    fcntl(from_child[0], F_SETFD, FD_CLOEXEC);
    if (rc != 0) throw std::runtime_error("cannot start the harness");
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~HarnessSession() { finish(); }
  HarnessSession(const HarnessSession&) = delete;
  HarnessSession& operator=(const HarnessSession&) = delete;

  // The answer's line for one request, e.g. {"id":3,"ok":null}.
  std::string call_line(const std::string& cmd, const std::string& args_json = "{}") {
    const int id = ++next_id_;
    std::string line =
        "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}\n";
    std::fputs(line.c_str(), in_);
    std::fflush(in_);
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string got = read_line();
      if (got.empty()) return "(harness ended)";
      if (got.rfind(prefix, 0) == 0) return got;
    }
  }

  struct Answer {
    bool ok = false;
    std::string text;  // the value's JSON, or the error text
    JValue value;      // the parsed value when ok
  };
  Answer call(const std::string& cmd, const std::string& args_json = "{}") {
    Answer a;
    std::string line = call_line(cmd, args_json);
    auto parsed = parse_json(line);
    if (!parsed.ok()) {
      a.text = line;
      return a;
    }
    if (const JValue* err = parsed->find("err")) {
      a.text = err->s;
      return a;
    }
    if (const JValue* ok = parsed->find("ok")) {
      a.ok = true;
      a.value = *ok;
      std::string out;
      JsonWriter w(out);
      write_json(w, *ok);
      a.text = out;
    }
    return a;
  }

  // One raw request line (with its newline), written without waiting.
  void send(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), in_);
    std::fflush(in_);
  }
  // The next answer line, whichever call it answers; empty once the harness ended.
  std::string next_line() { return read_line(); }

  // Closes standard input, as the window's close ends the program's loop; the
  // answers still to come can then be read with next_line().
  void close_input() {
    if (in_) std::fclose(in_);
    in_ = nullptr;
  }

  // Closes standard input and waits for the exit; answers the exit status.
  int finish() {
    if (pid_ <= 0) return status_;
    close_input();
    while (!read_line().empty()) {
    }
    std::fclose(out_);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

  pid_t pid() const { return pid_; }

  std::string stderr_text() const {
    std::ifstream in(stderr_file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string read_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int next_id_ = 0;
};

}  // namespace vesko::test
