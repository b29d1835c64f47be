// The bridge's first door, the page's script messages with reply, and the one
// dispatcher and delivery behind both doors. WebKit is touched on the main
// thread only; an answer comes from any thread and is hopped there, never awaited.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>

#include "lib/bridge.hpp"
#include "shell/shell.hpp"

namespace vesko::shell {

struct ScriptBridge {
  // Calls waiting for an answer, by id; touched on the main thread only.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  std::map<uint64_t, Pending> pending;
  // The ids of both doors' calls, counted as one, so an answer finds its call.
  uint64_t next_id = 1;

  ~ScriptBridge();
};

// Takes the page's script messages with reply posted through `content`.
void receive_script_messages(App::Impl& impl, WebKitUserContentManager* content);

// Both doors answer through here: the envelope is made where the command
// answered, and handed to the page on the main thread.
std::function<void(Reply)> responder(App::Impl& impl, uint64_t id);

// One dispatcher behind both doors.
void route(App::Impl& impl, const MessageText& msg, const std::function<void(Reply)>& respond);

}  // namespace vesko::shell
