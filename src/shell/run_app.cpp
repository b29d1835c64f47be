#include "shell/run_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "lib/setup.hpp"
#include "recording/recorded_sets.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"

namespace vesko {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

struct ContextJob {
  EmbeddedAssetTable assets;
  std::optional<AppContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->context.emplace(build_app_context(job->assets));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'app-context' failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "thread 'app-context' failed\n");
  }
  return nullptr;
}

// The context is built on a thread with an 8 MiB stack; the caller waits for it.
AppContext context_on_thread(EmbeddedAssetTable assets) {
  ContextJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  if (!job.context) fail("the generated application context failed fatally during creation");
  return std::move(*job.context);
}

}  // namespace

void run_app(bool automation) {
  shell::Builder builder;
  builder.automation(automation);
  builder.plugin(shell::opener_plugin());
  builder.plugin(shell::updater_plugin());
  builder.plugin(shell::process_plugin());
  builder.plugin(shell::dialog_plugin());

  // Filled by the hook before the loop delivers any call.
  auto states = std::make_shared<AppStates>();
  builder.setup([states](shell::App&) {
    SetupOptions options;
    options.read_search_ahead = true;
    *states = setup_hook(options);
  });
  builder.invoke_handler(
      [states](std::string name, ArgsSource args, std::function<void(Reply)> respond) {
        return dispatch_command(*states, std::move(name), std::move(args), std::move(respond));
      });

  AppContext context = context_on_thread(page_assets());
  auto app = builder.build(std::move(context));
  if (!app.ok()) fail("error while running the application: " + app.error());
  // This program is up: the copy kept from before an update, and whatever a kill
  // left of an install, can go.
  if (auto exe = current_executable(); exe.ok()) update::clean_update_leftovers(exe.value());
  int status = app.value()->run();
  // The window is closed: every play still queued, or kept after a failed
  // write, is written now, without waiting on a scan or an import beyond
  // SQLite's busy timeout; what still can't be written is named.
  if (states->play_log) {
    if (auto left = states->play_log->write_before_exit()) {
      std::fprintf(stderr, "%s\n", left->c_str());
    }
  }
  // No destructor runs: the detached audio and controller threads live on until
  // the process is gone.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace vesko
