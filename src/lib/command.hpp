// The command table: entries the page reaches by name, their wrappers, and the
// argument readers every wrapper uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output_status.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/states.hpp"

namespace vesko {

// The application handle a command may take under the key `app`.
struct AppHandle;
class PlayLog;

// The state registry, filled by the set-up hook. A null member is a state that
// is not registered.
struct AppStates {
  std::shared_ptr<Decks> decks;
  std::shared_ptr<Mixer> mixer;
  std::shared_ptr<MidiStatus> status;
  std::shared_ptr<LoadedIds> loaded_ids;
  std::shared_ptr<Db> db;
  // Set where an output thread runs; the play paths ask it whether one plays.
  std::shared_ptr<AudioOutputStatus> audio;
  // Writes the plays of both play paths off their threads.
  std::shared_ptr<PlayLog> play_log;
  AppHandle* app = nullptr;
};

// The answer to one call: the value's JSON text, or an error text.
struct Reply {
  bool ok = true;
  std::string text;
  static Reply value(std::string json) { return {true, std::move(json)}; }
  static Reply error(std::string text) { return {false, std::move(text)}; }
};

enum class Mode { Sync, Async };

// Which pool runs an asynchronous command. Commands that may wait for the
// database lock share one; those that never take it have their own, so they
// never queue behind a command that waits for the lock.
enum class Lane { Library, LockFree };

// Arguments still to be read from the request: called on the delivering thread
// for a synchronous command or one with a starter, and on the worker for any
// other asynchronous one, so a large request never holds up the thread that
// delivers calls. An error is the call's answer, unchanged. Never called for a
// name no command has.
using ArgsSource = std::function<Result<std::shared_ptr<JValue>>()>;

// `args` is null when the call carried a raw byte payload.
using Wrapper = std::function<Reply(const AppStates&, const JValue* args)>;

// An asynchronous command's first step, run on the delivering thread before the
// call could wait behind anything; it must never wait itself. It answers through
// `respond`, at once or later from another thread.
using Starter =
    std::function<void(const AppStates&, const JValue* args, std::function<void(Reply)> respond)>;

struct CommandEntry {
  CommandEntry(std::string name, Mode mode, Wrapper run, Lane lane = Lane::Library)
      : name(std::move(name)), mode(mode), run(std::move(run)), lane(lane) {}
  // An asynchronous command that starts on the delivering thread.
  CommandEntry(std::string name, Starter start)
      : name(std::move(name)), mode(Mode::Async), start(std::move(start)) {}

  std::string name;
  Mode mode;
  Wrapper run;  // for a command with a starter, made from it (see CommandTable::add)
  Lane lane = Lane::Library;
  Starter start;
};

// Writes a body's result as the answer.
template <class T>
Reply reply(const Result<T>& r) {
  if (!r.ok()) return Reply::error(r.error());
  std::string out;
  JsonWriter w(out);
  write_json(w, r.value());
  return Reply::value(std::move(out));
}
inline Reply reply(const Result<void>& r) {
  return r.ok() ? Reply::value("null") : Reply::error(r.error());
}

// Reads a wrapper's states and arguments in order; the first failure is kept and
// every later read is skipped (returns a default). Check failed() before the body.
// Argument failures read "invalid args `{key}` for command `{cmd}`: {reason}", the
// reason being the reader's, "command {cmd} missing required key {key}", or, for a
// raw byte payload (args null), "command {cmd} expected a value for key {key} but
// the IPC call used a bytes payload". A null state fails with "state not
// registered for key `{key}` on command `{cmd}`". A key given twice in the
// argument object reads its first value.
class Args {
 public:
  Args(std::string_view command, const AppStates& states, const JValue* args);

  // States by key; a missing one fails the call naming the key and the command.
  std::shared_ptr<Db> db();
  std::shared_ptr<Decks> decks();
  std::shared_ptr<Mixer> mixer();
  std::shared_ptr<MidiStatus> status();
  std::shared_ptr<LoadedIds> loaded_ids();
  std::shared_ptr<PlayLog> play_log();
  AppHandle* app();

  int64_t i64(std::string_view key);
  std::optional<int64_t> opt_i64(std::string_view key);
  uint8_t u8(std::string_view key);
  float f32(std::string_view key);
  double f64(std::string_view key);
  std::optional<double> opt_f64(std::string_view key);
  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::optional<bool> opt_bool(std::string_view key);
  // Any reader of the form Result<T>(const JValue&): records, lists, enums.
  template <class T, class F>
  T read(std::string_view key, F&& reader) {
    const JValue* v = required(key);
    if (!v) return T{};
    auto r = reader(*v);
    if (!r.ok()) {
      fail(key, r.error());
      return T{};
    }
    return std::move(r.value());
  }
  template <class T, class F>
  std::optional<T> read_opt(std::string_view key, F&& reader) {
    const JValue* v = optional(key);
    if (!v) return std::nullopt;
    auto r = reader(*v);
    if (!r.ok()) {
      fail(key, r.error());
      return std::nullopt;
    }
    return std::move(r.value());
  }

  bool failed() const { return failed_; }
  Reply failure() const { return Reply::error(error_); }

 private:
  const JValue* required(std::string_view key);  // null when failed or missing (fails)
  const JValue* optional(std::string_view key);  // null when failed, absent or JSON null
  void fail(std::string_view key, const std::string& reason);
  std::string command_;
  const AppStates& states_;
  const JValue* args_;
  bool failed_ = false;
  std::string error_;
};

class CommandTable {
 public:
  // A name added twice is a programming error (std::logic_error). An entry with
  // a starter gets a wrapper that waits for the starter's answer.
  void add(CommandEntry entry);
  // Exact, case-sensitive match; null when no command has that name. Names are
  // bucketed by length, so a name of a length no command has costs no comparison.
  const CommandEntry* find(std::string_view name) const;
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
  std::vector<std::vector<size_t>> by_length_;  // name length -> indexes into entries_
};

// Every command of the program.
const CommandTable& command_table();
void register_all_commands(CommandTable& table);

}  // namespace vesko
