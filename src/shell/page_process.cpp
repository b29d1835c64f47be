#include "shell/page_process.hpp"

#include <cstdio>
#include <string>

#include "shell/app_impl.hpp"

namespace vesko::shell {

namespace {

// A page whose process ended comes back at once: the decks, the mixer and a
// recording live here and go on, and the page shows them again through its
// polls. A process that keeps dying is loaded again at most kReloadsPerMinute
// times a minute, so it can't take the machine with it.
constexpr size_t kReloadsPerMinute = 3;
constexpr gint64 kMinute = 60 * G_USEC_PER_SEC;

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
  }
  return "ended";
}

void reload_page(App::Impl& impl) {
  if (!impl.web.view || impl.quitting) return;
  impl.page_process.reloads.push_back(g_get_monotonic_time());
  std::string uri = std::string(kOrigin) + "/" + std::string(impl.main_window().page);
  webkit_web_view_load_uri(impl.web.view, uri.c_str());
}

void page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  if (self->quitting) return;
  const gint64 now = g_get_monotonic_time();
  while (!self->page_process.reloads.empty() &&
         now - self->page_process.reloads.front() >= kMinute) {
    self->page_process.reloads.pop_front();
  }
  if (self->page_process.held_reload) return;  // the page is already to be loaded again
  if (self->page_process.reloads.size() < kReloadsPerMinute) {
    std::fprintf(stderr, "[page] the page's process %s; loading the page again\n",
                 termination_text(reason));
    reload_page(*self);
    return;
  }
  const gint64 wait = self->page_process.reloads.front() + kMinute - now;
  const guint seconds = static_cast<guint>((wait + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
  std::fprintf(stderr,
               "[page] the page's process %s, after %zu reloads within a minute; loading the "
               "page again in %u s\n",
               termination_text(reason), self->page_process.reloads.size(), seconds);
  self->page_process.held_reload = g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<App::Impl*>(data);
        self->page_process.held_reload = 0;
        reload_page(*self);
        return G_SOURCE_REMOVE;
      },
      self);
}

}  // namespace

PageProcess::~PageProcess() {
  if (held_reload) g_source_remove(held_reload);
}

void watch_page_process(App::Impl& impl, WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(page_process_ended), &impl);
}

}  // namespace vesko::shell
