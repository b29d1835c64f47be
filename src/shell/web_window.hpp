// The window "main" with its web view, and the web context the page is served
// in: made once at start, on the main thread, with each concern's signals wired
// to the view there. Main thread only; nothing here waits.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace vesko::shell {

struct WebWindow {
  GtkWidget* window = nullptr;  // null once the window is gone, and the view with it
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;

  ~WebWindow();
};

// The web view's own data lives under the cache directory, never beside the library.
void create_web_context(App::Impl& impl);

// Creates the window and its view in the web context; shown if the window is visible.
void create_window(App::Impl& impl);

}  // namespace vesko::shell
