/*
 * Assembles the application and drives its GTK main loop. The builder collects plugins, hooks and
 * the command handler, and build moves them into the App's Impl once a display is open. Running
 * the App queues the start step as the loop's first work: web context, window, page load, then the
 * set-up hook. The loop then serves the page until exit ends it with a status.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"
#include "shell/resource_table.hpp"
#include "shell/web_window.hpp"

namespace vesko::shell {

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_reply(std::function<void(std::string_view)> observer) {
  on_reply_ = std::move(observer);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

// The collected parts are moved out, so a builder makes one App. The checks come first and leave
// those parts in place when they fail.
Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  if (context.windows.empty() || !context.assets) {
    return Err("the application context has no window or no page");
  }
  // The window's class (X11) and application id (Wayland) are the identifier, so
  // desktops match the window to the desktop entry of that name and its icon.
  g_set_prgname(std::string(context.identifier).c_str());
  // No command-line arguments reach GTK: the program reads its one flag itself.
  if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open display");
  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->plugins = std::move(plugins_);
  // Added last, and lookup takes the first match, so a caller's plugin with the same name and
  // operation would win over this one.
  impl->plugins.push_back(resources_plugin());
  impl->setup = std::move(setup_);
  impl->handler = std::move(handler_);
  impl->on_reply = std::move(on_reply_);
  impl->automation = automation_;
  std::unique_ptr<App> app(new App(std::move(impl)));
  // Plugin calls reach the App through this back pointer. It stays valid when the unique_ptr is
  // moved, since the App itself doesn't move.
  app->impl_->app = app.get();
  return app;
}

void App::Impl::start() {
  create_web_context(*this);
  if (main_window().create_at_start) {
    create_window(*this);
    std::string uri = std::string(kOrigin) + "/" + std::string(main_window().page);
    webkit_web_view_load_uri(web.view, uri.c_str());
  }
  // The loop is busy in here until the hook returns, so no call reaches the
  // handler before the states exist.
  if (setup) setup(*app);
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

int App::run() {
  // Starting from inside the loop lets the set-up hook call exit(), because gtk_main_quit needs a
  // running loop to end.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->start();
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  gtk_main();
  return impl_->status;
}

void App::exit(int status) {
  // The first call decides the status: exit(0) followed by exit(3) still makes run() return 0.
  if (impl_->quitting) return;
  impl_->quitting = true;
  impl_->status = status;
  gtk_main_quit();
}

const AppContext& App::context() const {
  return impl_->context;
}

GtkWindow* App::window() const {
  return impl_->web.window ? GTK_WINDOW(impl_->web.window) : nullptr;
}

// A refused URL calls `done` before this returns; otherwise it is called later from the main loop,
// once the launch has finished.
void App::open_url(const std::string& url, std::function<void(Result<void>)> done) {
  if (!in_opener_scope(impl_->context, url)) {
    done(Err("not allowed to open " + url +
             ": only mailto:, tel:, http:// and https:// URLs are opened"));
    return;
  }
  // The C callback carries a single pointer, so the function moves to the heap. The callback's
  // unique_ptr takes it back and frees it on success and on failure.
  auto* boxed = new std::function<void(Result<void>)>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<void>)>> done(
            static_cast<std::function<void(Result<void>)>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*done)(ok());
        } else {
          std::string text = error ? error->message : "unknown error";
          if (error) g_error_free(error);
          (*done)(Err("could not open the URL: " + text));
        }
      },
      boxed);
}

void App::evaluate_script(std::string script) {
  Impl* impl = impl_.get();
  on_main([impl, script = std::move(script)] {
    // Tested when the script's turn comes, not when it was queued, since the view may have gone in
    // between.
    if (!impl->web.view) return;
    webkit_web_view_evaluate_javascript(impl->web.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

}  // namespace vesko::shell
