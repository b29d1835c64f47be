// The program's shell over GTK 3 and WebKitGTK: the window "main" with its web
// view, the page served from the embedded table on the program's own scheme,
// the bridge to the command handler and the plugins, the navigation lock and the
// main loop. Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_context.hpp"
#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vesko::shell {

// The page's own scheme; the page is vesko://localhost/index.html.
inline constexpr std::string_view kScheme = "vesko";
inline constexpr std::string_view kOrigin = "vesko://localhost";
// The bridge's second door: a POST of the same message text to this path on the
// page's own origin answers the same envelope as the response body, so large
// texts never cross the page's main thread in one piece.
inline constexpr std::string_view kCommandPath = "/command";
// A message too large to cross in one request goes in parts: each but the last
// is posted to kCommandPartPath and the last to kCommandPath, all with the same
// `upload` name in the query; the last part's answer is the command's. A part
// with `first` in the query goes before every part of its upload so far.
inline constexpr std::string_view kCommandPartPath = "/command/part";
// Asked with an `answer` name in the query, the door gives the answer's first
// part, saying in kAnswerPartsHeader how many parts it has, and keeps the rest
// under the name: a POST to kCommandAnswerPath with the name and `part=K` gives
// part K (from 1), each once, in any order. Either path with `abandon` in the
// query drops what is kept under its name.
inline constexpr std::string_view kCommandAnswerPath = "/command/answer";
inline constexpr const char* kAnswerPartsHeader = "X-Vesko-Parts";
// Asked with `pack=gzip` in the query of kCommandPath and kCommandAnswerPath,
// the door sends a large answer's parts gzip-compressed, saying so in
// kPackedHeader, each unpacking to the same bytes; a message's part that says
// so in the same header is gzip too. A collection's text is mostly repeats,
// and what costs is what crosses.
inline constexpr const char* kPackedHeader = "X-Vesko-Packed";

class App;

// Something of the shell that the page holds by a numeric handle (an update
// offer, for one) until it releases it through "plugin:resources|close".
struct Resource {
  virtual ~Resource() = default;
};

// One call of a plugin operation, already allowed by the permission table.
struct PluginCall {
  std::string command;
  const JValue& args;
  App& app;
  // Exactly once, from any thread; the answer reaches the page on the main thread.
  std::function<void(Reply)> respond;
};
using PluginHandler = std::function<void(PluginCall& call)>;

struct Plugin {
  std::string name;  // the operations answer "plugin:<name>|<operation>"
  std::vector<std::pair<std::string, PluginHandler>> operations;
};

// Runs once on the main thread after the window exists, before any call.
using SetupHook = std::function<void(App& app)>;
// Takes one call of the program's commands; false when no command has the name.
// `args` is read only where the command runs, never on the main thread for an
// asynchronous one.
using CommandHandler =
    std::function<bool(std::string name, ArgsSource args, std::function<void(Reply)> respond)>;

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Test seam: sees each answer on the thread that hands it to the page.
  Builder& on_reply(std::function<void(std::string_view envelope)> observer);
  // Lets a WebDriver session (WebKitWebDriver) drive the window. Off unless the
  // program is started for it: a normal start exposes no automation at all.
  Builder& automation(bool allowed);

  // Connects to the display. Error: the reason the application cannot run.
  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  std::function<void(std::string_view)> on_reply_;
  bool automation_ = false;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the window, loads the page, runs the set-up hook, then serves the
  // window until it closes or exit() is called. Returns the exit status.
  int run();
  // Ends the main loop; run() then returns `status`.
  void exit(int status);

  const AppContext& context() const;
  GtkWindow* window() const;  // null before run() has created it
  // Opens a URL with the system's handler if the opener's scope admits it.
  // Error: "not allowed to open {url}: ...", or the launcher's failure.
  void open_url(const std::string& url, std::function<void(Result<void>)> done);

  // Runs a script in the page, from any thread; scripts run in the order given,
  // interleaved in order with the answers handed over from the same thread.
  // Dropped when the page is gone.
  void evaluate_script(std::string script);

  // The resource table, usable from any thread. Handles start at 1 and are never
  // reused while the process lives.
  uint32_t add_resource(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> resource(uint32_t id) const;
  bool close_resource(uint32_t id);

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesko::shell
