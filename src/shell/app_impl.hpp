// The application's private state, shared by the files of the shell and by
// none outside it. Main thread only, but for the resource table.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/bridge.hpp"
#include "lib/setup.hpp"
#include "shell/automation.hpp"
#include "shell/command_door.hpp"
#include "shell/gzip.hpp"
#include "shell/main_thread.hpp"
#include "shell/navigation.hpp"
#include "shell/page_process.hpp"
#include "shell/page_scheme.hpp"
#include "shell/resource_table.hpp"
#include "shell/script_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/uri_text.hpp"
#include "shell/web_window.hpp"

namespace vesko::shell {

struct App::Impl {
  AppContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  std::function<void(std::string_view)> on_reply;
  bool automation = false;

  App* app = nullptr;
  int status = 0;
  bool quitting = false;

  WebWindow web;
  PageProcess page_process;
  CommandDoor door;
  ScriptBridge bridge;

  ResourceTable resources;

  const WindowConfig& main_window() const { return context.windows.front(); }

  void start() {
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
};

}  // namespace vesko::shell
