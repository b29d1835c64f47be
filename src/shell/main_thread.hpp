// The hop onto the main thread, the one thread that touches GTK and WebKit.
// Callable from any thread; it never waits for the loop, it only queues.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace vesko::shell {

// Runs `fn` on the main thread: at once when called there inside the loop,
// else as soon as the loop is idle.
inline void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vesko::shell
