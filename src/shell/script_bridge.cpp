/*
 * Carries calls from the page to the command handler or a plugin, and the answers back. Each
 * script message gets an id and a pending entry that holds its WebKit reply open. The message text
 * is then routed, and whoever answers calls the responder, which hops to the main thread, where
 * the id finds the entry again. Ids without a pending entry are either door requests or already
 * answered.
 */
#include "shell/script_bridge.hpp"

#include <memory>
#include <string>
#include <utility>

#include "lib/setup.hpp"
#include "shell/app_impl.hpp"
#include "shell/command_door.hpp"
#include "shell/main_thread.hpp"
#include "shell/uri_text.hpp"

namespace vesko::shell {

namespace {

constexpr const char* kHandlerName = "vesko";

bool page_is_local(const App::Impl& impl) {
  const char* uri = webkit_web_view_get_uri(impl.web.view);
  return uri && starts_with(uri, std::string(kOrigin) + "/");
}

// The entry is erased before the reply is used, so a second answer for the same id finds nothing
// and is dropped. The two references taken in on_message are released here.
void deliver(App::Impl& impl, uint64_t id, std::string envelope) {
  if (answer_door_request(impl, id, envelope)) return;
  auto it = impl.bridge.pending.find(id);
  if (it == impl.bridge.pending.end()) return;
  ScriptBridge::Pending p = it->second;
  impl.bridge.pending.erase(it);
  if (impl.on_reply) impl.on_reply(envelope);
  GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
  JSCValue* value = jsc_value_new_string_from_bytes(p.js, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.js);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  uint64_t id = self->bridge.next_id++;
  // Both objects are borrowed from the signal, so each needs its own reference to last until the
  // answer. The entry is stored before routing because a command may answer at once.
  self->bridge.pending[id] = {webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  auto respond = responder(*self, id);
  if (!jsc_value_is_string(message)) {
    respond(Reply::error("invalid command message: expected a JSON text"));
    return TRUE;
  }
  // Kept, not copied: an asynchronous command parses it on its worker.
  char* text = jsc_value_to_string(message);
  std::shared_ptr<const char> owned(text ? text : g_strdup(""),
                                    [](const char* p) { g_free(const_cast<char*>(p)); });
  const MessageText msg{owned, std::string_view(owned.get())};
  route(*self, msg, respond);
  return TRUE;
}

// Permission is checked before the lookup, so a refused name gets the permission error whether or
// not a plugin has it.
void call_plugin(App::Impl& impl, std::string cmd, std::shared_ptr<JValue> args,
                 std::function<void(Reply)> respond) {
  Result<void> allowed =
      check_permission(impl.context, impl.main_window().label, page_is_local(impl), cmd);
  if (!allowed.ok()) {
    respond(Reply::error(allowed.error()));
    return;
  }
  for (const Plugin& plugin : impl.plugins) {
    for (const auto& [operation, handle] : plugin.operations) {
      if (cmd == "plugin:" + plugin.name + "|" + operation) {
        // The call refers to the parsed arguments without owning them. A handler that answers
        // later must copy what it needs before it returns.
        PluginCall call{cmd, *args, *impl.app, std::move(respond)};
        handle(call);
        return;
      }
    }
  }
  respond(Reply::error(command_not_found_text(cmd)));
}

}  // namespace

// Calls still unanswered at shutdown only have their references released; the page gets no reply
// for them.
ScriptBridge::~ScriptBridge() {
  for (auto& [id, p] : pending) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.js);
  }
}

void receive_script_messages(App::Impl& impl, WebKitUserContentManager* content) {
  // Connected before the name is registered, so no message can arrive without a listener.
  g_signal_connect(content, "script-message-with-reply-received::vesko", G_CALLBACK(on_message),
                   &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
}

// The returned function keeps a plain pointer to the Impl, which must outlive every call that may
// still answer.
std::function<void(Reply)> responder(App::Impl& impl, uint64_t id) {
  App::Impl* self = &impl;
  return [self, id](Reply r) {
    std::string envelope = r.ok ? ok_envelope(std::move(r.text)) : err_envelope(r.text);
    on_main([self, id, envelope = std::move(envelope)]() mutable {
      deliver(*self, id, std::move(envelope));
    });
  };
}

void route(App::Impl& impl, const MessageText& msg, const std::function<void(Reply)>& respond) {
  App::Impl* self = &impl;
  route_bridge_message(
      msg,
      [self](std::string name, ArgsSource args, std::function<void(Reply)> answer) {
        return self->handler && self->handler(std::move(name), std::move(args), std::move(answer));
      },
      [self](std::string name, std::shared_ptr<JValue> args, std::function<void(Reply)> answer) {
        call_plugin(*self, std::move(name), std::move(args), std::move(answer));
      },
      respond);
}

}  // namespace vesko::shell
