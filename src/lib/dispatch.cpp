/*
 * Finds a command by name, runs it on the right thread and passes its reply to `respond`.
 * Synchronous commands and starters run on the calling thread, while other asynchronous ones are
 * posted to the pool of their lane, where their arguments are also read. Exceptions from a
 * command's body are turned into error replies, because the page waits for an answer to its call.
 * The overloads at the end differ only in how they supply the table and the arguments, and lead to
 * the first one.
 */
#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "lib/setup.hpp"

namespace vesko {

namespace {

// Never destroyed: a task may still run when the process ends.
asio::thread_pool& library_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(command_pool_threads());
  return *pool;
}
asio::thread_pool& lock_free_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(lock_free_pool_threads());
  return *pool;
}
asio::thread_pool& pool_for(Lane lane) {
  return lane == Lane::LockFree ? lock_free_pool() : library_pool();
}

// The views need not end in a null byte, so their lengths are passed through "%.*s".
void report_fault(std::string_view command, std::string_view what) {
  std::fprintf(stderr, "command %.*s failed unexpectedly: %.*s\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

}  // namespace

size_t command_pool_threads() {
  // hardware_concurrency() may return 0 when the count is unknown; the floor covers that too. 4
  // cores give 8 threads, 16 cores give 16.
  return std::max<size_t>(8, std::thread::hardware_concurrency());
}

size_t lock_free_pool_threads() {
  return 4;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Reply run_command(const CommandEntry& entry, const AppStates& states, const JValue* args) {
  // An unanswered call would leave the page waiting forever, so a fault still
  // answers; the body's DbGuard has poisoned the lock by the time we get here.
  try {
    return entry.run(states, args);
  } catch (const std::exception& e) {
    report_fault(entry.name, e.what());
    return Reply::error(std::string("internal error: ") + e.what());
  } catch (...) {
    report_fault(entry.name, "unknown exception");
    return Reply::error("internal error: unknown exception");
  }
}

namespace {

Reply run_with_args(const CommandEntry& entry, const AppStates& states, const ArgsSource& source) {
  // A placeholder that source() overwrites; its empty text is not sent, since a throw returns from
  // the handler below.
  Result<std::shared_ptr<JValue>> args = Err(std::string());
  try {
    args = source();
  } catch (const std::exception& e) {
    report_fault(entry.name, e.what());
    return Reply::error(std::string("internal error: ") + e.what());
  }
  if (!args.ok()) return Reply::error(args.error());
  // The command gets a borrowed pointer; `args` keeps the values alive until run_command returns.
  // A null pointer inside a successful result is passed on as a bytes payload.
  return run_command(entry, states, args.value().get());
}

// Once `respond` itself has thrown there is no other way to reach the page, so the fault is only
// logged. Letting it escape from a pool task would end the process.
void report_answer_fault(std::string_view command, const std::function<void()>& answer) {
  try {
    answer();
  } catch (const std::exception& e) {
    report_fault(command, e.what());
  } catch (...) {
    report_fault(command, "unknown exception while answering");
  }
}

// Runs an entry's starter here and now. Answered once: a fault answers
// "internal error: {what}" unless the starter had answered already.
void run_starter(const CommandEntry& entry, const AppStates& states, const ArgsSource& source,
                 std::function<void(Reply)> respond) {
  struct Once {
    std::function<void(Reply)> respond;
    std::once_flag flag;
  };
  // Shared, because a starter may keep the callback and answer from another thread after
  // run_starter has returned.
  auto once = std::make_shared<Once>();
  once->respond = std::move(respond);
  auto answer = [once, name = entry.name](Reply r) {
    // The fault is caught inside call_once on purpose: an exception leaving it would keep the flag
    // unset, and the next answer would call `respond` again.
    std::call_once(once->flag,
                   [&] { report_answer_fault(name, [&] { once->respond(std::move(r)); }); });
  };
  try {
    auto args = source();
    if (!args.ok()) return answer(Reply::error(args.error()));
    // The arguments are only borrowed for this call. A starter that answers later must copy what
    // it needs before it returns.
    entry.start(states, args.value().get(), answer);
  } catch (const std::exception& e) {
    report_fault(entry.name, e.what());
    answer(Reply::error(std::string("internal error: ") + e.what()));
  } catch (...) {
    report_fault(entry.name, "unknown exception");
    answer(Reply::error("internal error: unknown exception"));
  }
}

}  // namespace

bool dispatch_command(const CommandTable& table, const AppStates& states, std::string name,
                      ArgsSource args, std::function<void(Reply)> respond) {
  const CommandEntry* entry = table.find(name);
  // Neither `args` nor `respond` has been called at this point, so on false the caller still owes
  // the page an answer.
  if (!entry) return false;
  if (entry->mode == Mode::Sync) {
    respond(run_with_args(*entry, states, args));
    return true;
  }
  if (entry->start) {
    // Acts before anything can hold it up; what follows may answer later.
    run_starter(*entry, states, args, std::move(respond));
    return true;
  }
  // The task copies `states`, whose shared pointers keep the registered states alive until it has
  // run. `entry` is a plain pointer into the table, so the table must outlive the task and must
  // not grow meanwhile.
  asio::post(pool_for(entry->lane),
             [entry, states, args = std::move(args), respond = std::move(respond)]() mutable {
               Reply r = run_with_args(*entry, states, args);
               report_answer_fault(entry->name, [&] { respond(std::move(r)); });
             });
  return true;
}

// Wraps arguments that are already parsed in a source that cannot fail; the source holds the
// shared pointer until the command has read it.
bool dispatch_command(const CommandTable& table, const AppStates& states, std::string name,
                      std::shared_ptr<JValue> args, std::function<void(Reply)> respond) {
  return dispatch_command(
      table, states, std::move(name),
      ArgsSource([args = std::move(args)]() -> Result<std::shared_ptr<JValue>> { return args; }),
      std::move(respond));
}

bool dispatch_command(const AppStates& states, std::string name, std::shared_ptr<JValue> args,
                      std::function<void(Reply)> respond) {
  return dispatch_command(command_table(), states, std::move(name), std::move(args),
                          std::move(respond));
}

bool dispatch_command(const AppStates& states, std::string name, ArgsSource args,
                      std::function<void(Reply)> respond) {
  return dispatch_command(command_table(), states, std::move(name), std::move(args),
                          std::move(respond));
}

}  // namespace vesko
