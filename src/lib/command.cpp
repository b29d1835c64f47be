/*
 * Turns the states and arguments of one page call into typed values, and holds the list that
 * command names are looked up in. An Args serves one call: its readers record the first failure in
 * the shared failed_ and error_, so a wrapper can read everything in a row and test failed() once
 * at the end. CommandTable is filled through add() and then searched with find(), whose pointers
 * lead into entries_, so a later add() can leave them dangling.
 */
#include "lib/command.hpp"

#include <future>
#include <mutex>
#include <stdexcept>

namespace vesko {

Args::Args(std::string_view command, const AppStates& states, const JValue* args)
    : command_(command), states_(states), args_(args) {}

namespace {
// A null return goes with failed being set, and the body must not run then, since its states are
// passed as dereferenced pointers. The early return keeps the first error: when db and decks are
// both null and are taken in that order, only `db` is reported.
template <class T>
std::shared_ptr<T> take_state(const std::shared_ptr<T>& state, std::string_view key,
                              const std::string& command, bool& failed, std::string& error) {
  if (failed) return nullptr;
  if (!state) {
    failed = true;
    error = "state not registered for key `" + std::string(key) + "` on command `" + command + "`";
    return nullptr;
  }
  return state;
}
}  // namespace

std::shared_ptr<Db> Args::db() {
  return take_state(states_.db, "db", command_, failed_, error_);
}
std::shared_ptr<Decks> Args::decks() {
  return take_state(states_.decks, "decks", command_, failed_, error_);
}
std::shared_ptr<Mixer> Args::mixer() {
  return take_state(states_.mixer, "mixer", command_, failed_, error_);
}
std::shared_ptr<MidiStatus> Args::status() {
  return take_state(states_.status, "status", command_, failed_, error_);
}
std::shared_ptr<LoadedIds> Args::loaded_ids() {
  return take_state(states_.loaded_ids, "loadedIds", command_, failed_, error_);
}
std::shared_ptr<PlayLog> Args::play_log() {
  return take_state(states_.play_log, "playLog", command_, failed_, error_);
}
AppHandle* Args::app() {
  return states_.app;
}

void Args::fail(std::string_view key, const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  error_ = "invalid args `";
  error_ += key;
  error_ += "` for command `";
  error_ += command_;
  error_ += "`: ";
  error_ += reason;
}

bool Args::readable(std::string_view key) {
  if (failed_) return false;
  if (!args_) {
    fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return false;
  }
  return true;
}

const JValue* Args::required(std::string_view key) {
  if (!readable(key)) return nullptr;
  const JValue* v = args_->find(key);
  if (!v) {
    fail(key, "command " + command_ + " missing required key " + std::string(key));
    return nullptr;
  }
  return v;
}

// An absent key and a JSON null both give null without a failure, but a bytes payload still fails
// the call in readable(), even though the argument is optional.
const JValue* Args::optional(std::string_view key) {
  if (!readable(key)) return nullptr;
  const JValue* v = args_->find(key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

int64_t Args::i64(std::string_view key) {
  return read<int64_t>(key, read_i64);
}
std::optional<int64_t> Args::opt_i64(std::string_view key) {
  return read_opt<int64_t>(key, read_i64);
}
uint8_t Args::u8(std::string_view key) {
  return read<uint8_t>(key, read_u8);
}
float Args::f32(std::string_view key) {
  return read<float>(key, read_f32);
}
double Args::f64(std::string_view key) {
  return read<double>(key, read_f64);
}
std::optional<double> Args::opt_f64(std::string_view key) {
  return read_opt<double>(key, read_f64);
}
std::string Args::text(std::string_view key) {
  return read<std::string>(key, read_text);
}
std::optional<std::string> Args::opt_text(std::string_view key) {
  return read_opt<std::string>(key, read_text);
}
std::optional<bool> Args::opt_bool(std::string_view key) {
  return read_opt<bool>(key, read_bool);
}

void CommandTable::add(CommandEntry entry) {
  if (find(entry.name)) throw std::logic_error("command registered twice: " + entry.name);
  if (entry.start && !entry.run) {
    // The wrapper blocks in get() until the callback runs, so a starter that returns without ever
    // answering would hold the calling thread. The starter is copied, not moved, because
    // dispatch_command still tests entry.start.
    entry.run = [start = entry.start](const AppStates& states, const JValue* args) {
      // Shared, so an answer given after a fault unwound this wrapper lands safely.
      auto answer = std::make_shared<std::promise<Reply>>();
      auto once = std::make_shared<std::once_flag>();
      auto got = answer->get_future();
      start(states, args, [answer, once](Reply r) {
        // A second set_value on a promise throws std::future_error, so answers after the first are
        // dropped.
        std::call_once(*once, [&] { answer->set_value(std::move(r)); });
      });
      return got.get();
    };
  }
  size_t len = entry.name.size();
  // A name of 13 characters needs index 13, hence at least 14 buckets; unused lengths keep empty
  // ones.
  if (by_length_.size() <= len) by_length_.resize(len + 1);
  // Indexes stay right when entries_ reallocates, where pointers would not.
  by_length_[len].push_back(entries_.size());
  entries_.push_back(std::move(entry));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (size_t idx : by_length_[name.size()]) {
    if (entries_[idx].name == name) return &entries_[idx];
  }
  return nullptr;
}

}  // namespace vesko
