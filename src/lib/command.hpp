// The command table: entries the page reaches by name, their wrappers, and the
// argument readers every wrapper uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

  const AppStates& states() const { return states_; }
  bool failed() const { return failed_; }
  Reply failure() const { return Reply::error(error_); }

 private:
  bool readable(std::string_view key);           // false when failed or a bytes payload (fails)
  const JValue* required(std::string_view key);  // null when failed or missing (fails)
  const JValue* optional(std::string_view key);  // null when failed, absent or JSON null
  void fail(std::string_view key, const std::string& reason);
  std::string command_;
  const AppStates& states_;
  const JValue* args_;
  bool failed_ = false;
  std::string error_;
};

// --- Command entries described once.
//
// An entry is one line: its name, mode, the states it takes in order, its
// arguments with their kinds in order, and its body:
//
//   table.add(command<"set_deck_rate", Mode::Sync, Takes<state::decks>, U8<"deck">,
//                     F32<"rate">>(set_deck_rate));
//
// The generated wrapper reads the states first, then the arguments, through
// Args (so the first failure ends the call with Args' texts), and calls the body
// with the values: each state as a reference, each argument as read. A body
// answering Result<T> or Result<void> is written by reply(); one answering a
// Reply is the answer as is; nothing answers null; any other value is written
// as a result.

// A command name or argument key as a template argument.
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit, so "deck" reads as a key
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace state {
// Each registered state fails the call when absent; the body gets a reference.
struct db {
  static std::shared_ptr<Db> take(Args& a) { return a.db(); }
};
struct decks {
  static std::shared_ptr<Decks> take(Args& a) { return a.decks(); }
};
struct mixer {
  static std::shared_ptr<Mixer> take(Args& a) { return a.mixer(); }
};
struct status {
  static std::shared_ptr<MidiStatus> take(Args& a) { return a.status(); }
};
struct loaded_ids {
  static std::shared_ptr<LoadedIds> take(Args& a) { return a.loaded_ids(); }
};
struct play_log {
  static std::shared_ptr<PlayLog> take(Args& a) { return a.play_log(); }
};
// These never fail, read no key and may stand among the arguments, where the
// body takes them: the body gets a pointer, null where there is none.
struct app {
  static AppHandle* take(Args& a) { return a.app(); }
  static AppHandle* read(Args& a) { return a.app(); }
};
// The output's status, where an output runs.
struct audio {
  static AudioOutputStatus* take(Args& a) { return a.states().audio.get(); }
  static AudioOutputStatus* read(Args& a) { return take(a); }
};
// The play log, where one writes the plays.
struct plays {
  static PlayLog* read(Args& a) { return a.states().play_log.get(); }
};
}  // namespace state

template <class... S>
struct Takes {};

namespace command_detail {
// A state as the body takes it: a shared state by reference, anything else as is.
template <class T>
T& pass(std::shared_ptr<T>& p) {
  return *p;
}
template <class T>
T& pass(T& v) {
  return v;
}
}  // namespace command_detail

// Argument kinds: each reads its key through the matching Args reader.
#define VESKO_ARG_KIND(Kind, reader)                           \
  template <Name Key>                                          \
  struct Kind {                                                \
    static auto read(Args& a) { return a.reader(Key.view()); } \
  };
VESKO_ARG_KIND(I64, i64)
VESKO_ARG_KIND(OptI64, opt_i64)
VESKO_ARG_KIND(U8, u8)
VESKO_ARG_KIND(F32, f32)
VESKO_ARG_KIND(F64, f64)
VESKO_ARG_KIND(OptF64, opt_f64)
VESKO_ARG_KIND(Text, text)
VESKO_ARG_KIND(OptText, opt_text)
VESKO_ARG_KIND(OptBool, opt_bool)
#undef VESKO_ARG_KIND

// A record, list or enum argument read by `reader` (Result<T>(const JValue&)).
template <Name Key, auto reader>
struct Rec {
  using type = typename decltype(reader(std::declval<const JValue&>()))::value_type;
  static type read(Args& a) { return a.read<type>(Key.view(), reader); }
};

namespace command_detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class R>
Reply answer(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Reply>) {
    return std::forward<R>(r);
  } else if constexpr (is_result<T>::value) {
    return reply(r);
  } else {
    return reply(Result<T>(std::forward<R>(r)));
  }
}

// A body answering nothing answers null.
template <class F>
Reply answer_of(F&& call) {
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    return Reply::value("null");
  } else {
    return answer(call());
  }
}

template <Name N, class States, class... A>
struct Entry;
template <Name N, class... S, class... A>
struct Entry<N, Takes<S...>, A...> {
  // Reads the states, then the arguments; on the first failure answers it
  // through `fail`, else answers what `call` does with the values.
  template <class Call, class Fail>
  static auto read_then(const AppStates& states, const JValue* raw, Call&& call, Fail&& fail) {
    Args args(N.view(), states, raw);
    // Braced lists evaluate in order: states first, then arguments, as listed.
    std::tuple<decltype(S::take(args))...> taken{S::take(args)...};
    std::tuple<decltype(A::read(args))...> values{A::read(args)...};
    if (args.failed()) return fail(args.failure());
    return std::apply(
        [&](auto&... st) {
          return std::apply([&](auto&... v) { return call(pass(st)..., std::move(v)...); }, values);
        },
        taken);
  }
};
}  // namespace command_detail

// A synchronous command, or an asynchronous one run on a pool of `lane`.
template <Name N, Mode M, class States, class... A, class Body>
CommandEntry command(Body body, Lane lane = Lane::Library) {
  return {std::string(N.view()), M,
          [body](const AppStates& states, const JValue* raw) {
            return command_detail::Entry<N, States, A...>::read_then(
                states, raw,
                [&](auto&&... v) {
                  return command_detail::answer_of(
                      [&] { return body(std::forward<decltype(v)>(v)...); });
                },
                [](Reply failure) { return failure; });
          },
          lane};
}

// An asynchronous command that starts on the delivering thread: the body gets
// the values and then `respond(result)`, which it calls once, now or later.
template <Name N, class States, class... A, class Body>
CommandEntry starter(Body body) {
  return {std::string(N.view()),
          [body](const AppStates& states, const JValue* raw, std::function<void(Reply)> respond) {
            command_detail::Entry<N, States, A...>::read_then(
                states, raw,
                [&](auto&&... v) {
                  body(std::forward<decltype(v)>(v)..., [respond](auto&& result) {
                    respond(command_detail::answer(std::forward<decltype(result)>(result)));
                  });
                },
                [&](Reply failure) { respond(std::move(failure)); });
          }};
}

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
