// The application's private side: what the builder was given, how the loop
// ends, and each concern's own state, composed. Shared by the files of the
// shell and by none outside it; main thread only, but for the resource table.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "shell/command_door.hpp"
#include "shell/page_process.hpp"
#include "shell/resource_table.hpp"
#include "shell/script_bridge.hpp"
#include "shell/shell.hpp"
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

  // Let go in the reverse order: the calls waiting for an answer before the
  // reload timer and the web context, and the page's resources last.
  ResourceTable resources;
  WebWindow web;
  PageProcess page_process;
  CommandDoor door;
  ScriptBridge bridge;

  const WindowConfig& main_window() const { return context.windows.front(); }

  // Creates the web context and, if it is made at start, the window with the
  // page loaded; then runs the set-up hook. On the loop, before any call.
  void start();
};

}  // namespace vesko::shell
