// Argument reading, name matching and dispatch of the command table, with
// entries registered by the tests themselves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/bridge.hpp"
#include "lib/setup.hpp"

namespace vesko {
namespace {

using namespace std::chrono_literals;

// Guards the tests against a hang; never a measure of speed.
constexpr auto kDeadlock = 60s;

// Text that does not parse is recorded as a failure but does not stop the test: the caller still
// gets a non-null pointer, to a default JValue. The shared pointer owns the value, so a test that
// passes on the raw pointer from get() must keep the owner alive for as long as the arguments are
// read.
std::shared_ptr<JValue> args_of(std::string_view json) {
  auto r = parse_json(json);
  EXPECT_TRUE(r.ok()) << json;
  return std::make_shared<JValue>(r.ok() ? std::move(r.value()) : JValue{});
}

// ":memory:" gives a new, private SQLite database for each call, so tests share no rows and leave
// no file behind. A poisoned lock in one test likewise can't reach another test's database.
std::shared_ptr<Db> memory_db() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  return std::make_shared<Db>(std::move(conn.value()));
}

// Fills in the states that the commands in these tests ask for, with fresh default objects.
// Copying the result copies shared pointers, so a copy points at the same objects, while setting
// one of its members to null leaves the source's member as it was.
AppStates full_states() {
  AppStates s;
  s.decks = std::make_shared<Decks>(Decks{std::make_shared<Deck>(), std::make_shared<Deck>()});
  s.mixer = std::make_shared<Mixer>();
  s.status = std::make_shared<MidiStatus>();
  s.loaded_ids = std::make_shared<LoadedIds>();
  s.db = memory_db();
  return s;
}

// The answer of one dispatched call, waited for with a deadlock guard.
struct Answer {
  // The promise must be declared before the future, because members are initialised in declaration
  // order and the future is taken from the promise.
  std::promise<Reply> promise;
  std::future<Reply> future = promise.get_future();
  // The returned function captures this, so the Answer must stay at its address until the call has
  // answered. That is why tests with several calls hold them through unique_ptr in a vector, whose
  // growth would otherwise move them. A second reply would make set_value throw std::future_error,
  // so this responder suits calls that answer exactly once.
  std::function<void(Reply)> responder() {
    return [this](Reply r) { promise.set_value(std::move(r)); };
  }
  // Can be called once, since future.get() gives up the shared state. On a timeout it returns an
  // error reply instead of going on to future.get(), which would block for good and hang the whole
  // run.
  Reply get() {
    if (future.wait_for(kDeadlock) != std::future_status::ready) {
      ADD_FAILURE() << "call never answered";
      return Reply::error("never answered");
    }
    return future.get();
  }
};

// --- Argument reading

std::atomic<int> probe_runs{0};

// Reads one argument of each kind, in order, and echoes what it read.
Reply probe_wrapper(const AppStates& states, const JValue* args) {
  // The order of the reads below is the order in which problems are reported. The database is
  // asked for first, so a missing state wins over a missing `id`, and `id` wins over `deck`. A
  // read that fails still returns something to store, so the checks are gathered into one failed()
  // call after the last read.
  Args a("probe", states, args);
  auto db = a.db();
  int64_t id = a.i64("id");
  uint8_t deck = a.u8("deck");
  float rate = a.f32("rate");
  double pos = a.f64("pos");
  std::string title = a.text("title");
  std::optional<std::string> name = a.opt_text("name");
  std::optional<int64_t> limit = a.opt_i64("limit");
  std::optional<double> gain = a.opt_f64("gain");
  std::optional<bool> flag = a.opt_bool("flag");
  // A list read takes its element reader as a function, so one bad element fails the whole
  // argument: [1,"x"] is reported under `items` with the text for the string "x".
  auto items = a.read<std::vector<int64_t>>(
      "items", [](const JValue& v) { return read_list<int64_t>(v, read_i64); });
  // Nothing read above may be used before this check. The counter goes up after it, which lets the
  // tests tell a rejected call from one whose body ran.
  if (a.failed()) return a.failure();
  ++probe_runs;
  std::string out;
  // The writer appends to out, so out has to outlive it and is complete once end_object() has run.
  // The keys are written in reading order, because the tests compare the whole text and not the
  // parsed value.
  JsonWriter w(out);
  w.begin_object();
  w.key("id");
  write_json(w, id);
  w.key("deck");
  write_json(w, deck);
  w.key("rate");
  write_json(w, rate);
  w.key("pos");
  write_json(w, pos);
  w.key("title");
  write_json(w, title);
  w.key("name");
  write_json(w, name);
  w.key("limit");
  write_json(w, limit);
  w.key("gain");
  write_json(w, gain);
  w.key("flag");
  write_json(w, flag);
  w.key("items");
  write_json(w, items);
  w.end_object();
  return Reply::value(out);
}

// Each row goes through probe_wrapper, and its reply is compared character by character. The
// failing rows walk down the arguments in reading order, with valid values before the one under
// test. Later arguments are often absent too, as in {"id":1,"rate":1}, which lacks `pos` and
// `title` but must be reported for `deck`.
TEST(ProtocolArgs, ReadsInOrderAndReportsTheFirstFailure) {
  const std::string base = R"("id":1,"deck":2,"rate":1,"pos":1.5,"title":"t","items":[1,2])";
  // The optional arguments that base leaves out come back as null, just as they do when sent as an
  // explicit null. The rate is sent as the integer 1 and comes back as 1.0, since whole floating
  // point values are written with a fraction.
  const std::string echo =
      R"({"id":1,"deck":2,"rate":1.0,"pos":1.5,"title":"t","name":null,"limit":null,)"
      R"("gain":null,"flag":null,"items":[1,2]})";
  // Rows worth knowing when the readers change: 255 is the largest u8, so 256 and -1 are invalid
  // values, while 1.5 is an invalid type. An integer is accepted where f64 is expected (3 becomes
  // 3.0), but 12.0 is refused for i64 even though it is whole. The rate 0.1 must print as 0.1,
  // without the extra digits it would show if widened to double. The rate 1e39 is beyond the range
  // of a float, is still accepted, and is written as null, as JSON has no infinity.
  struct Case {
    std::string args;
    bool ok;
    std::string answer;
  } cases[] = {
      {"{" + base + "}", true, echo},
      {"{" + base + R"(,"name":null,"limit":null,"unknown":{"x":[1]}})", true, echo},
      {R"({"id":-9,"deck":255,"rate":0.1,"pos":-2,"title":"","name":"n","limit":10,)"
       R"("gain":3,"flag":false,"items":[]})",
       true,
       R"({"id":-9,"deck":255,"rate":0.1,"pos":-2.0,"title":"","name":"n","limit":10,)"
       R"("gain":3.0,"flag":false,"items":[]})"},
      {R"({"id":1,"deck":0,"rate":1e39,"pos":1,"title":"t","items":[]})", true,
       R"({"id":1,"deck":0,"rate":null,"pos":1.0,"title":"t","name":null,"limit":null,)"
       R"("gain":null,"flag":null,"items":[]})"},
      {"{}", false, "invalid args `id` for command `probe`: command probe missing required key id"},
      {"[1,2]", false,
       "invalid args `id` for command `probe`: command probe missing required key id"},
      {R"({"id":1,"rate":1})", false,
       "invalid args `deck` for command `probe`: command probe missing required key deck"},
      {"{" + base + R"(,"id":12.0})", true, echo},  // the first of a repeated key counts
      {R"({"id":12.0,"deck":2})", false,
       "invalid args `id` for command `probe`: invalid type: floating point `12.0`, expected i64"},
      {R"({"id":"1"})", false,
       "invalid args `id` for command `probe`: invalid type: string \"1\", expected i64"},
      {R"({"id":1,"deck":256})", false,
       "invalid args `deck` for command `probe`: invalid value: integer `256`, expected u8"},
      {R"({"id":1,"deck":-1})", false,
       "invalid args `deck` for command `probe`: invalid value: integer `-1`, expected u8"},
      {R"({"id":1,"deck":1.5})", false,
       "invalid args `deck` for command `probe`: invalid type: floating point `1.5`, expected u8"},
      {R"({"id":1,"deck":1,"rate":"1"})", false,
       "invalid args `rate` for command `probe`: invalid type: string \"1\", expected f32"},
      {R"({"id":1,"deck":1,"rate":1,"pos":null})", false,
       "invalid args `pos` for command `probe`: invalid type: null, expected f64"},
      {R"({"id":1,"deck":1,"rate":1,"pos":1,"title":null})", false,
       "invalid args `title` for command `probe`: invalid type: null, expected a string"},
      {"{" + base + R"(,"name":5})", false,
       "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {"{" + base + R"(,"limit":"10"})", false,
       "invalid args `limit` for command `probe`: invalid type: string \"10\", expected i64"},
      {"{" + base + R"(,"gain":true})", false,
       "invalid args `gain` for command `probe`: invalid type: boolean `true`, expected f64"},
      {"{" + base + R"(,"flag":1})", false,
       "invalid args `flag` for command `probe`: invalid type: integer `1`, expected a boolean"},
      {R"({"id":1,"deck":1,"rate":1,"pos":1,"title":"t","items":[1,"x"]})", false,
       "invalid args `items` for command `probe`: invalid type: string \"x\", expected i64"},
      {R"({"id":1,"deck":1,"rate":1,"pos":1,"title":"t","items":null})", false,
       "invalid args `items` for command `probe`: invalid type: null, expected a sequence"},
  };
  AppStates states = full_states();
  for (const auto& c : cases) {
    // The counter is shared by the tests in this program, so the row compares the difference over
    // its own call: 1 when the body ran, 0 when an argument was refused.
    int before = probe_runs;
    // The temporary shared pointer lives until the end of this full expression, which covers the
    // whole call that uses its raw pointer. The reply holds its own text and can be checked
    // afterwards.
    Reply r = probe_wrapper(states, args_of(c.args).get());
    EXPECT_EQ(r.ok, c.ok) << c.args;
    EXPECT_EQ(r.text, c.answer) << c.args;
    EXPECT_EQ(probe_runs - before, c.ok ? 1 : 0) << c.args;
  }
}

// A null args pointer stands for a call that came with raw bytes instead of JSON. It has its own
// message, different from the one for a missing key, and is reported at the first argument that is
// read.
TEST(ProtocolArgs, BytesPayloadAndMissingStates) {
  AppStates states = full_states();
  int before = probe_runs;
  Reply bytes = probe_wrapper(states, nullptr);
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.text,
            "invalid args `id` for command `probe`: command probe expected a value for key id but "
            "the IPC call used a bytes payload");

  // An optional argument fails the same way on a bytes payload.
  Args opt("start_recording", states, nullptr);
  // The value alone can't show the failure, because nullopt is also what an absent optional
  // argument gives. A command that reads optional arguments must therefore check failed() as well.
  EXPECT_EQ(opt.opt_text("name"), std::nullopt);
  EXPECT_TRUE(opt.failed());
  EXPECT_EQ(opt.failure().text,
            "invalid args `name` for command `start_recording`: command start_recording expected "
            "a value for key name but the IPC call used a bytes payload");

  // A command without arguments still runs.
  Args none("midi_status", states, nullptr);
  // Taking a state does not touch the arguments, so the null pointer passed above does no harm
  // here.
  EXPECT_NE(none.status(), nullptr);
  EXPECT_FALSE(none.failed());

  // An unregistered state fails naming its key and the command, before any argument.
  AppStates no_db = states;
  no_db.db = nullptr;
  // The empty object would also fail for `id`, so the message checked below shows that the state
  // was looked at first.
  Reply missing = probe_wrapper(no_db, args_of("{}").get());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "state not registered for key `db` on command `probe`");
  EXPECT_EQ(probe_runs, before);

  AppStates empty;
  struct StateCase {
    const char* key;
    // Each function takes one state and reports whether it came back null. The key in the table is
    // the text the message must show, which is not always the accessor's name: loaded_ids() is
    // reported as `loadedIds`.
    std::function<bool(Args&)> take;
  } state_cases[] = {
      {"decks", [](Args& a) { return a.decks() == nullptr; }},
      {"mixer", [](Args& a) { return a.mixer() == nullptr; }},
      {"status", [](Args& a) { return a.status() == nullptr; }},
      {"loadedIds", [](Args& a) { return a.loaded_ids() == nullptr; }},
  };
  for (const auto& c : state_cases) {
    // A new Args for each row is needed because an Args keeps its failure: reusing one would show
    // the message of the first row again.
    Args a("cmd", empty, args_of("{}").get());
    EXPECT_TRUE(c.take(a));
    EXPECT_EQ(a.failure().text,
              std::string("state not registered for key `") + c.key + "` on command `cmd`");
  }
  // The application handle never fails.
  Args app("backup_library", empty, args_of("{}").get());
  // The handle is null here as well, but unlike the states above this does not mark the Args as
  // failed. A command that uses app() has to deal with null itself.
  EXPECT_EQ(app.app(), nullptr);
  EXPECT_FALSE(app.failed());
}

// --- Names

CommandEntry entry(std::string name, Mode mode, Wrapper run = nullptr) {
  if (!run) run = [](const AppStates&, const JValue*) { return Reply::value("null"); };
  return CommandEntry{std::move(name), mode, std::move(run)};
}

TEST(ProtocolTable, ExactCaseSensitiveNames) {
  CommandTable table;
  table.add(entry("load_track", Mode::Async));
  table.add(entry("deck_status", Mode::Sync));
  table.add(entry("seek_deck", Mode::Sync));
  table.add(entry("add_manual_recorded_play", Mode::Async));
  // A repeated name is refused with an exception instead of replacing the first entry. The lookups
  // below then run on the same table, so the refused add must also leave the earlier entries
  // findable.
  EXPECT_THROW(table.add(entry("seek_deck", Mode::Sync)), std::logic_error);

  for (const char* hit : {"load_track", "deck_status", "seek_deck", "add_manual_recorded_play"}) {
    ASSERT_NE(table.find(hit), nullptr) << hit;
    EXPECT_EQ(table.find(hit)->name, hit);
  }
  // The misses are near hits: other case, a trailing space, one letter short, one letter long, and
  // "seek_decl", which has the length of "seek_deck" and differs in the last letter.
  // "load_track\0" is built with an explicit length of 11 to keep its zero byte; a comparison that
  // stopped at the zero would wrongly match "load_track".
  for (std::string miss :
       {std::string("Load_Track"), std::string("LOAD_TRACK"), std::string("load_track "),
        std::string("load_trac"), std::string("load_trackk"), std::string(""), std::string(22, 'a'),
        std::string(30, 'x'), std::string("load_track\0", 11), std::string("seek_decl")}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
    // For an unknown name dispatch returns false and leaves the responder alone. The caller then
    // has to answer, for which command_not_found_text gives the wording.
    bool answered = false;
    EXPECT_FALSE(
        dispatch_command(table, AppStates{}, miss, args_of("{}"), [&](Reply) { answered = true; }));
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(command_not_found_text("Load_Track"), "Command Load_Track not found");
  // The program's own table builds without a repeated name.
  for (const auto& e : command_table().entries()) EXPECT_EQ(command_table().find(e.name), &e);
}

// --- Dispatch

TEST(ProtocolDispatch, SyncRunsOnTheCallerAsyncOnAWorker) {
  CommandTable table;
  // Answers with the id of the thread it runs on, as a JSON string, so that the test can compare
  // it with its own.
  auto where = [](const AppStates&, const JValue*) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return Reply::value("\"" + id.str() + "\"");
  };
  table.add(entry("here", Mode::Sync, where));
  table.add(entry("there", Mode::Async, where));
  std::ostringstream me;
  me << std::this_thread::get_id();

  // A plain local without a lock is enough here, because the responder runs on this thread before
  // dispatch returns. The asynchronous call below needs an Answer, whose future carries the reply
  // over from the worker.
  std::optional<Reply> sync_reply;
  ASSERT_TRUE(dispatch_command(table, AppStates{}, "here", args_of("{}"),
                               [&](Reply r) { sync_reply = std::move(r); }));
  ASSERT_TRUE(sync_reply.has_value());  // answered before dispatch returned
  EXPECT_EQ(sync_reply->text, "\"" + me.str() + "\"");

  Answer a;
  ASSERT_TRUE(dispatch_command(table, AppStates{}, "there", args_of("{}"), a.responder()));
  Reply r = a.get();
  EXPECT_TRUE(r.ok);
  EXPECT_NE(r.text, "\"" + me.str() + "\"");
}

// The delivering thread never parses an asynchronous command's arguments; a
// synchronous one reads them at once; an unknown name never reads them.
TEST(ProtocolDispatch, ArgumentsAreReadWhereTheCommandRuns) {
  CommandTable table;
  // Expects `v` to be an integer, as it reads the integer field directly. The reply "7" therefore
  // proves that the value came through the source, while "null" would mean that the arguments had
  // been lost.
  auto echo = [](const AppStates&, const JValue* args) {
    const JValue* v = args ? args->find("v") : nullptr;
    return Reply::value(v ? std::to_string(v->i) : "null");
  };
  table.add(entry("now", Mode::Sync, echo));
  table.add(entry("later", Mode::Async, echo));
  const auto me = std::this_thread::get_id();

  // Stands in for a message that is yet to be parsed, and records how often and on which thread it
  // was asked for. The two results are atomic because a worker may write them. The function from
  // get() captures this, so the Source must outlive the call; caller and error are set before
  // dispatch and not changed after it.
  struct Source {
    std::atomic<int> calls{0};
    std::atomic<bool> on_caller{false};
    std::thread::id caller;
    std::string error;  // answered instead when set
    ArgsSource get() {
      return [this]() -> Result<std::shared_ptr<JValue>> {
        ++calls;
        on_caller = std::this_thread::get_id() == caller;
        if (!error.empty()) return Err(error);
        return args_of(R"({"v":7})");
      };
    }
  };
  const struct {
    const char* name;
    bool error;
    bool handled;
    bool read_on_caller;
    std::string answer;
  } cases[] = {
      {"now", false, true, true, "7"},
      {"later", false, true, false, "7"},
      {"now", true, true, true, "invalid command message: bad"},
      {"later", true, true, false, "invalid command message: bad"},
      {"never", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.error ? " failing" : ""));
    Source source;
    source.caller = me;
    if (c.error) source.error = "invalid command message: bad";
    Answer a;
    const bool handled = dispatch_command(table, AppStates{}, c.name, source.get(), a.responder());
    ASSERT_EQ(handled, c.handled);
    // The loop must move on here: an unhandled call leaves the Answer unfilled, and waiting for it
    // would use up the whole deadlock time and then fail.
    if (!handled) {
      EXPECT_EQ(source.calls.load(), 0);
      continue;
    }
    // Waiting for the reply comes before reading the counters, because for "later" the source runs
    // on a worker and may not have been called yet when dispatch returns.
    Reply r = a.get();
    EXPECT_EQ(r.ok, !c.error);
    EXPECT_EQ(r.text, c.answer);
    EXPECT_EQ(source.calls.load(), 1);
    EXPECT_EQ(source.on_caller.load(), c.read_on_caller);
  }
}

// The window's messages: the name is found by a scan, the arguments parsed
// only when the command asks; what the scan can't read is parsed whole, with
// the answers a full parse always gave.
TEST(ProtocolBridge, RoutesByTheNameAloneAndParsesLater) {
  // A row with an empty routed must have a non-empty answer, since the check below looks at its
  // last character. A closing `*` means that only the text before it is compared, which leaves the
  // JSON parser's own wording open.
  struct Case {
    std::string text;
    std::string routed;  // the command's name, or "" when no command is reached
    bool args_ok;        // what the command's source gives
    std::string answer;  // the error the router answers itself, if any
  };
  // The text is well formed, but its arrays are nested more than 1100 deep. The name must still be
  // found and the command reached, while parsing the arguments is expected to fail. The failure
  // then belongs to the command's source and not to the router.
  const std::string big =
      R"({"cmd":"later","args":{"v":[)" + std::string(1100, '[') + std::string(1100, ']') + "]}}";
  // The second row puts `args` first, with braces and an escaped quote inside a string, so a scan
  // that merely counted braces would lose its place. With a repeated `cmd` the first one counts,
  // as with repeated arguments. Broken text inside `args` still reaches "later" and fails when the
  // source is called, while a message broken off after `"cmd":"nope",` gets the parse error and
  // not "not found".
  const Case cases[] = {
      {R"({"cmd":"later","args":{"v":1}})", "later", true, ""},
      {R"( { "args" : {"s":"}\"{"} , "cmd" : "later" } )", "later", true, ""},
      {R"({"cmd":"later"})", "later", true, ""},
      {R"({"cmd":"later","args":{}})", "later", true, ""},
      {R"({"cmd":"later","args":{"v":})", "later", false, ""},
      {R"({"cmd":"later","cmd":"nope"})", "later", true, ""},
      {big, "later", false, ""},
      {R"({"cmd":"nope","args":{}})", "", true, "Command nope not found"},
      {R"({"cmd":"nope",)", "", true, "invalid command message: *"},
      {R"([1])", "", true, "invalid command message: expected an object with `cmd` and `args`"},
      {R"({"cmd":5})", "", true, "invalid command message: `cmd` must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto owner = std::make_shared<const std::string>(c.text);
    std::string routed;
    std::optional<ArgsSource> source;
    std::optional<Reply> answered;
    route_bridge_message(
        MessageText{owner, *owner},
        [&](std::string name, ArgsSource args, std::function<void(Reply)>) {
          // Returning false tells the router that no such command exists, and it then answers with
          // "not found" itself. Returning true hands over the duty to answer, which is why
          // answered must stay empty for the routed rows.
          if (name != "later") return false;
          routed = name;
          source = std::move(args);
          return true;
        },
        [&](std::string, std::shared_ptr<JValue>, std::function<void(Reply)>) {
          ADD_FAILURE() << "routed to the plugins";
        },
        [&](Reply r) { answered = std::move(r); });
    EXPECT_EQ(routed, c.routed);
    if (!c.routed.empty()) {
      EXPECT_FALSE(answered.has_value());
      ASSERT_TRUE(source.has_value());
      // The source is called after the router has returned, as a worker would do. Its outcome is
      // then held against a full parse of the same text: both succeed or both fail, and with the
      // same error text, so a command gives the same answer whichever way its message was read.
      auto args = (*source)();
      EXPECT_EQ(args.ok(), c.args_ok) << (args.ok() ? "" : args.error());
      auto whole = parse_bridge_call(c.text);
      EXPECT_EQ(whole.ok(), c.args_ok);
      if (!args.ok() && !whole.ok()) {
        EXPECT_EQ(args.error(), whole.error());
      }
    } else {
      ASSERT_TRUE(answered.has_value());
      EXPECT_FALSE(answered->ok);
      if (c.answer.back() == '*') {
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // tests for a prefix.
        EXPECT_EQ(answered->text.rfind(c.answer.substr(0, c.answer.size() - 1), 0), 0u)
            << answered->text;
      } else {
        EXPECT_EQ(answered->text, c.answer);
      }
    }
  }
  // Plugin calls are parsed at once and go to the plugins.
  auto owner =
      std::make_shared<const std::string>(R"({"cmd":"plugin:dialog|open","args":{"a":1}})");
  bool plugin = false;
  route_bridge_message(
      MessageText{owner, *owner},
      [&](std::string, ArgsSource, std::function<void(Reply)>) { return false; },
      [&](std::string name, std::shared_ptr<JValue> args, std::function<void(Reply)>) {
        // The arguments arrive here already parsed, unlike those of a command, which arrive as a
        // source. The flag needs both the full name, with its `plugin:` prefix, and the key `a`.
        plugin = name == "plugin:dialog|open" && args->find("a");
      },
      [&](Reply) { ADD_FAILURE() << "answered by the router"; });
  EXPECT_TRUE(plugin);
}

// Seven or fewer threads would leave the eighth call in the queue while the others wait for it.
// The waits would then time out and answer "false", so the test fails after the deadlock time
// instead of hanging.
TEST(ProtocolDispatch, PoolRunsAtLeastEightCallsAtOnce) {
  EXPECT_GE(command_pool_threads(), 8u);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  CommandTable table;
  // Each call waits until eight are inside at the same time.
  table.add(entry("rendezvous", Mode::Async, [&](const AppStates&, const JValue*) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // The wait gives up the mutex, which lets the next call come in and count itself. The
    // predicate is checked under the mutex, so the eighth arrival can't be missed, and that call
    // passes without sleeping.
    bool all = cv.wait_for(lock, kDeadlock, [&] { return arrived >= 8; });
    return Reply::value(all ? "true" : "false");
  }));
  std::vector<std::unique_ptr<Answer>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(dispatch_command(table, AppStates{}, "rendezvous", args_of("{}"),
                                 answers.back()->responder()));
  }
  for (auto& a : answers) EXPECT_EQ(a->get().text, "true");
}

// The commands that never take the lock have a pool of their own: with every
// thread of the library's pool waiting for the lock, they still answer.
TEST(ProtocolDispatch, LockFreeCommandsNeverQueueBehindLockWaiters) {
  AppStates states = full_states();
  std::atomic<int> waiting{0};
  CommandTable table;
  table.add(entry("wait_db", Mode::Async, [&](const AppStates& s, const JValue*) {
    // Counted before asking for the lock, because a count made after it would stay at zero while
    // the test holds the lock.
    ++waiting;
    auto guard = s.db->lock();
    return Reply::value(guard.ok() ? "true" : "false");
  }));
  table.add(CommandEntry(
      "free", Mode::Async, [](const AppStates&, const JValue*) { return Reply::value("1"); },
      Lane::LockFree));
  table.add(entry("queued", Mode::Async,
                  [](const AppStates&, const JValue*) { return Reply::value("2"); }));

  auto held = states.db->lock();
  ASSERT_TRUE(held.ok());
  std::vector<std::unique_ptr<Answer>> waiters;
  // Two more calls than there are threads, so that some are still queued once each thread is
  // blocked. The call "queued" is sent after them and joins the same queue.
  for (size_t i = 0; i < command_pool_threads() + 2; ++i) {
    waiters.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(
        dispatch_command(table, states, "wait_db", args_of("{}"), waiters.back()->responder()));
  }
  Answer queued;
  ASSERT_TRUE(dispatch_command(table, states, "queued", args_of("{}"), queued.responder()));
  // Every library thread now waits for the lock.
  while (waiting.load() < static_cast<int>(command_pool_threads())) std::this_thread::yield();
  Answer free;
  ASSERT_TRUE(dispatch_command(table, states, "free", args_of("{}"), free.responder()));
  EXPECT_EQ(free.get().text, "1");  // while the lock is still held
  // A wait of zero only looks at the state. It comes after the "free" reply, so it shows that
  // "free" was answered while a call sent earlier had not been.
  EXPECT_EQ(queued.future.wait_for(0s), std::future_status::timeout);  // behind the waiters
  { auto release = std::move(held.value()); }
  // Moving the guard into the block above ends its life there, which frees the lock. The waiters
  // then get it one after another, and "queued" runs once a thread is available.
  for (auto& w : waiters) EXPECT_EQ(w->get().text, "true");
  EXPECT_EQ(queued.get().text, "2");
}

// A starter acts on the delivering thread and may answer later from another
// thread; its wrapper, for calls made in-process, waits for that answer.
TEST(ProtocolDispatch, StarterActsWhereDeliveredAndAnswersOnce) {
  const auto me = std::this_thread::get_id();
  std::atomic<bool> started_here{false};
  std::vector<std::thread> later;
  std::mutex later_mutex;
  CommandTable table;
  table.add(CommandEntry(
      "starts", [&](const AppStates&, const JValue* args, std::function<void(Reply)> respond) {
        // Recorded inside the starter, while the reply is sent from the new thread. This separates
        // the two promises: the action happens on the delivering thread, the answer may come from
        // elsewhere. The responder is copied into that thread, since the starter returns before it
        // is used.
        started_here = std::this_thread::get_id() == me;
        const JValue* v = args ? args->find("v") : nullptr;
        const std::string text = v ? std::to_string(v->i) : "null";
        std::lock_guard lock(later_mutex);
        later.emplace_back([respond, text] { respond(Reply::value(text)); });
      }));
  table.add(CommandEntry("throws",
                         [](const AppStates&, const JValue*, std::function<void(Reply)> respond) {
                           respond(Reply::value("first"));
                           throw std::runtime_error("after the answer");
                         }));
  table.add(CommandEntry("faults",
                         [](const AppStates&, const JValue*, std::function<void(Reply)>) -> void {
                           throw std::runtime_error("before any answer");
                         }));

  Answer a;
  std::atomic<int> answers{0};
  // The counter would show a second answer that comes from the dispatcher after the starter has
  // returned. It is read at the end of the test, once the threads have been joined.
  ASSERT_TRUE(dispatch_command(table, AppStates{}, "starts", args_of(R"({"v":5})"), [&](Reply r) {
    ++answers;
    a.promise.set_value(std::move(r));
  }));
  EXPECT_TRUE(started_here.load());  // before dispatch returned
  EXPECT_EQ(a.get().text, "5");

  // In-process: the wrapper made from the starter waits for its answer.
  JValue args;
  // An object without `v`, so the starter answers "null". The expected text differs from the "5"
  // above, which shows that this reply belongs to the second call.
  args.kind = JValue::Kind::Object;
  EXPECT_EQ(run_command(*table.find("starts"), AppStates{}, &args).text, "null");

  testing::internal::CaptureStderr();
  // A vector and not an optional, because a second reply would overwrite the first in an optional.
  // If the exception thrown after the answer were answered too, the size would be 2.
  std::vector<Reply> thrown;
  ASSERT_TRUE(dispatch_command(table, AppStates{}, "throws", args_of("{}"),
                               [&](Reply r) { thrown.push_back(std::move(r)); }));
  std::optional<Reply> faulted;
  ASSERT_TRUE(dispatch_command(table, AppStates{}, "faults", args_of("{}"),
                               [&](Reply r) { faulted = std::move(r); }));
  std::optional<Reply> bad_args;
  // When the source fails, its error becomes the reply and the starter is not run. Running it
  // would have given a number or "null" from another thread instead.
  ASSERT_TRUE(dispatch_command(table, AppStates{}, "starts",
                               ArgsSource([]() -> Result<std::shared_ptr<JValue>> {
                                 return Err("invalid command message: x");
                               }),
                               [&](Reply r) { bad_args = std::move(r); }));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(thrown.size(), 1u);  // answered once, with the starter's own answer
  EXPECT_EQ(thrown[0].text, "first");
  ASSERT_TRUE(faulted.has_value());
  EXPECT_EQ(faulted->text, "internal error: before any answer");
  ASSERT_TRUE(bad_args.has_value());
  EXPECT_EQ(bad_args->text, "invalid command message: x");
  EXPECT_NE(err.find("after the answer"), std::string::npos) << err;
  for (auto& t : later) t.join();
  EXPECT_EQ(answers.load(), 1);
}

// The calls share one set of states, and their order matters: the database works, a command throws
// while holding its lock, and then the same query is refused. Exceptions turn into replies on both
// the worker and the calling thread.
TEST(ProtocolDispatch, FaultAnswersInternalErrorAndPoisonsTheLock) {
  AppStates states = full_states();
  CommandTable table;
  table.add(entry("faulty_db", Mode::Async, [](const AppStates& s, const JValue* args) {
    Args a("faulty_db", s, args);
    auto db = a.db();
    if (a.failed()) return a.failure();
    auto guard = db->lock();
    if (!guard.ok()) return Reply::error(guard.error());
    // Thrown while guard is alive, so unwinding destroys the guard during an exception, and that
    // is what poisons the lock. The same throw before the lock was taken would give the same reply
    // but leave the database usable.
    throw std::runtime_error("index out of range: 7");
  }));
  table.add(entry("db_count", Mode::Async, [](const AppStates& s, const JValue* args) {
    Args a("db_count", s, args);
    auto db = a.db();
    if (a.failed()) return a.failure();
    auto guard = db->lock();
    if (!guard.ok()) return Reply::error(guard.error());
    // The query needs no tables, so it works on the empty database and depends on nothing but the
    // lock and the connection.
    auto st = guard->conn().prepare("SELECT 41 + 1");
    if (!st.ok()) return Reply::error(st.error());
    auto row = st->step();
    if (!row.ok()) return Reply::error(row.error());
    return Reply::value(std::to_string(st->int64(0)));
  }));
  table.add(entry("faulty_sync", Mode::Sync, [](const AppStates&, const JValue*) -> Reply {
    throw std::logic_error("deck check failed");
  }));
  // An int is not derived from std::exception and has no text to report, so it needs a handler of
  // its own. Without one it would escape from the worker thread and end the process.
  table.add(
      entry("odd_fault", Mode::Async, [](const AppStates&, const JValue*) -> Reply { throw 42; }));
  table.add(entry("status", Mode::Sync, [](const AppStates& s, const JValue* args) {
    Args a("status", s, args);
    auto st = a.status();
    if (a.failed()) return a.failure();
    return Reply::value(st->connected.load() ? "true" : "false");
  }));

  // Shows that the query answers 42 before the fault, so that the later refusal can be put down to
  // the poisoned lock.
  Answer before;
  ASSERT_TRUE(dispatch_command(table, states, "db_count", args_of("{}"), before.responder()));
  EXPECT_EQ(before.get().text, "42");

  testing::internal::CaptureStderr();
  Answer fault;
  ASSERT_TRUE(dispatch_command(table, states, "faulty_db", args_of("{}"), fault.responder()));
  Reply fr = fault.get();
  std::optional<Reply> sync_fault;
  ASSERT_TRUE(dispatch_command(table, states, "faulty_sync", args_of("{}"),
                               [&](Reply r) { sync_fault = std::move(r); }));
  Answer odd;
  ASSERT_TRUE(dispatch_command(table, states, "odd_fault", args_of("{}"), odd.responder()));
  // The replies of both workers are awaited before the capture ends, as the workers write to
  // stderr on their own threads.
  Reply oddr = odd.get();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(fr.ok);
  EXPECT_EQ(fr.text, "internal error: index out of range: 7");
  ASSERT_TRUE(sync_fault.has_value());
  EXPECT_EQ(sync_fault->text, "internal error: deck check failed");
  EXPECT_EQ(oddr.text, "internal error: unknown exception");
  // The log must name the command, which the reply does not: the reply holds just "internal error:
  // " and the exception's text.
  EXPECT_NE(err.find("faulty_db"), std::string::npos) << err;
  EXPECT_NE(err.find("index out of range: 7"), std::string::npos) << err;
  EXPECT_NE(err.find("deck check failed"), std::string::npos) << err;

  // The poison outlasts the failed call. The next database command gets the lock's error as an
  // ordinary reply, through its own check of guard.ok(), and not as an internal error.
  EXPECT_TRUE(states.db->poisoned());
  Answer after;
  ASSERT_TRUE(dispatch_command(table, states, "db_count", args_of("{}"), after.responder()));
  Reply ar = after.get();
  EXPECT_FALSE(ar.ok);
  EXPECT_EQ(ar.text, "poisoned lock: another task failed inside");

  // Commands without the database go on working.
  std::optional<Reply> st;
  ASSERT_TRUE(dispatch_command(table, states, "status", args_of("{}"),
                               [&](Reply r) { st = std::move(r); }));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text, "false");
}

TEST(ProtocolDispatch, DatabaseCommandsNeverOverlapWhileSyncAnswersAtOnce) {
  AppStates states = full_states();
  std::mutex m;
  std::condition_variable cv;
  // These are read and written under m, by the commands and by the test alike. max_inside keeps
  // the highest number of holders seen, so even a brief overlap would leave a 2 behind for the
  // check at the end.
  int inside = 0, max_inside = 0, entered = 0;
  bool release = false;

  CommandTable table;
  table.add(entry("hold_db", Mode::Async, [&](const AppStates& s, const JValue* args) {
    Args a("hold_db", s, args);
    auto db = a.db();
    int64_t n = a.i64("n");
    if (a.failed()) return a.failure();
    // The database lock is taken before m, and the test thread takes m alone, so the two can't
    // block each other. On return, m is released first and the database lock after it, so inside
    // is back to 0 before the next holder can get in.
    auto guard = db->lock();
    if (!guard.ok()) return Reply::error(guard.error());
    std::unique_lock lock(m);
    ++inside;
    ++entered;
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    cv.wait_for(lock, kDeadlock, [&] { return release; });
    release = false;  // each release lets one holder go
    --inside;
    return Reply::value(std::to_string(n));
  }));
  table.add(entry("set_crossfader", Mode::Sync, [](const AppStates& s, const JValue* args) {
    Args a("set_crossfader", s, args);
    auto mixer = a.mixer();
    float pos = a.f32("position");
    if (a.failed()) return a.failure();
    mixer->crossfader.store(pos);
    return Reply::value("null");
  }));

  Answer first, second;
  ASSERT_TRUE(dispatch_command(table, states, "hold_db", args_of(R"({"n":1})"), first.responder()));
  ASSERT_TRUE(
      dispatch_command(table, states, "hold_db", args_of(R"({"n":2})"), second.responder()));
  {
    // With release still false the first holder can't leave, so entered stays at 1 until the test
    // allows more. If both commands got in, the count could reach 2 and max_inside would show it.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kDeadlock, [&] { return entered == 1; }));
  }

  // One holds the lock and the other waits for it; a synchronous call still
  // answers before dispatch returns.
  std::optional<Reply> sync_reply;
  ASSERT_TRUE(dispatch_command(table, states, "set_crossfader", args_of(R"({"position":0.25})"),
                               [&](Reply r) { sync_reply = std::move(r); }));
  ASSERT_TRUE(sync_reply.has_value());
  EXPECT_EQ(sync_reply->text, "null");
  // 0.25 is exact in binary, so the value passes from JSON to float unchanged and can be compared
  // for equality.
  EXPECT_EQ(states.mixer->crossfader.load(), 0.25f);

  for (int round = 0; round < 2; ++round) {
    std::unique_lock lock(m);
    // Waiting for both counts ties each release to the right holder. In round 0 they are 1 and 1;
    // the holder clears release and leaves, and the second one brings them to 2 and 1. Setting
    // release again before that could let the first holder use up both, leaving the second to wait
    // out the deadlock time.
    ASSERT_TRUE(cv.wait_for(lock, kDeadlock, [&] { return entered == round + 1 && inside == 1; }));
    release = true;
    cv.notify_all();
  }
  // Either call may have got the lock first. The texts still match, because each reply goes to its
  // own Answer and carries the n that was sent with it.
  Reply r1 = first.get(), r2 = second.get();
  EXPECT_TRUE(r1.ok && r2.ok);
  EXPECT_EQ(r1.text, "1");
  EXPECT_EQ(r2.text, "2");
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(states.db->poisoned());
}

}  // namespace
}  // namespace vesko
