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
#include "shell/gzip.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"
#include "shell/resource_table.hpp"
#include "shell/shell.hpp"
#include "shell/uri_text.hpp"

namespace vesko::shell {

inline constexpr const char* kHandlerName = "vesko";
// The browser name a WebDriver session sees.
inline constexpr const char* kAutomationName = "vesko-studio";

struct App::Impl {
  AppContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  std::function<void(std::string_view)> on_reply;
  bool automation = false;

  App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  int status = 0;
  bool quitting = false;

  // When the page was loaded again after its process ended, within the last
  // minute; and the timer of a reload held back because there were too many.
  std::deque<gint64> reloads;
  guint held_reload = 0;

  // Calls waiting for an answer, by id; touched on the main thread only.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  std::map<uint64_t, Pending> pending;
  // A request body as the pieces it was read in. Joined where it is complete,
  // never grown on the main thread: growing a large text copies it again and
  // again, and the deck poll's answers would wait meanwhile.
  struct Chunks {
    std::vector<GBytes*> list;
    size_t size = 0;
    Chunks() = default;
    Chunks(const Chunks&) = delete;
    Chunks& operator=(const Chunks&) = delete;
    ~Chunks() {
      for (GBytes* bytes : list) g_bytes_unref(bytes);
    }
    void add(GBytes* bytes) {
      size += g_bytes_get_size(bytes);
      list.push_back(bytes);
    }
    static std::string_view view(GBytes* bytes) {
      gsize n = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      return {data, n};
    }
    std::string joined() const {
      std::string out;
      out.reserve(size);
      for (GBytes* bytes : list) out.append(view(bytes));
      return out;
    }
  };

  // Requests of the command door waiting for their answer, with the name their
  // answer is to be kept under when it is taken in parts; main thread only.
  struct DoorRequest {
    WebKitURISchemeRequest* request;
    std::string answer;
    bool packed = false;
  };
  std::map<uint64_t, DoorRequest> requests;
  // Messages arriving in parts, and answers being taken in parts, by the names
  // the page gave them; dropped when a new document is loaded, since the old
  // one can't go on with them.
  std::map<std::string, std::shared_ptr<Chunks>> uploads;
  struct HeldAnswer {
    std::shared_ptr<const std::string> text;
    std::vector<size_t> cuts;  // where each part begins, and the end
    size_t given = 1;          // parts given so far (the first with the answer)
    bool packed = false;
  };
  std::map<std::string, HeldAnswer> answers;
  uint64_t next_id = 1;

  ResourceTable resources;

  ~Impl() {
    for (auto& [id, p] : pending) {
      webkit_script_message_reply_unref(p.reply);
      g_object_unref(p.js);
    }
    for (auto& [id, door] : requests) g_object_unref(door.request);
    if (held_reload) g_source_remove(held_reload);
    if (web_context) g_object_unref(web_context);
  }

  const WindowConfig& main_window() const { return context.windows.front(); }

  // --- The command door -------------------------------------------------

  // Only the page's own origin may call. WebKit names the origin of every
  // cross-origin request ("null" for a data: or sandboxed frame or a data:
  // worker) and of none of its own, whose referrer is then one of the page's
  // own URLs (or a blob: URL only the page's own scripts can have made).
  // Anything else is refused before its body is read, so it runs nothing.
  static bool from_own_origin(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return false;
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) {
      return std::string_view(origin) == kOrigin;
    }
    const char* referrer = soup_message_headers_get_one(headers, "Referer");
    const std::string own = std::string(kOrigin) + "/";
    return referrer && (starts_with(referrer, own) || starts_with(referrer, "blob:" + own));
  }

  // The value given to `key` in a request's query, or nullopt when none is.
  static std::optional<std::string_view> query_value(WebKitURISchemeRequest* request,
                                                     std::string_view key) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    size_t query = uri.find('?');
    if (query == std::string_view::npos) return std::nullopt;
    std::string_view rest = uri.substr(query + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
      std::string_view param = rest.substr(0, rest.find('&'));
      rest = param.size() < rest.size() ? rest.substr(param.size() + 1) : std::string_view{};
      if (starts_with(param, key) && param.substr(key.size(), 1) == "=") {
        return param.substr(key.size() + 1);
      }
    }
    return std::nullopt;
  }

  // The name given to `key`: empty when none is given, nullopt when it is not
  // one the page makes (letters, digits, '-', '_').
  static std::optional<std::string> query_name(WebKitURISchemeRequest* request,
                                               std::string_view key) {
    std::optional<std::string_view> name = query_value(request, key);
    if (!name) return std::string();
    bool plain = !name->empty() && name->size() <= 64;
    for (char c : *name) plain = plain && (g_ascii_isalnum(c) || c == '-' || c == '_');
    return plain ? std::optional<std::string>(*name) : std::nullopt;
  }

  // The whole number given to "part", or nullopt.
  static std::optional<size_t> query_index(WebKitURISchemeRequest* request) {
    std::optional<std::string_view> digits = query_value(request, "part");
    if (!digits || digits->empty()) return std::nullopt;
    size_t value = 0;
    const char* last = digits->data() + digits->size();
    auto [end, ec] = std::from_chars(digits->data(), last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
  }

  void serve_command(WebKitURISchemeRequest* request, std::string_view path) {
    if (!from_own_origin(request)) {
      finish_with(request, 403, "Forbidden", "text/plain; charset=utf-8",
                  "commands are answered for the page's own origin only");
      return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
      finish_with(request, 405, "Method Not Allowed", "text/plain; charset=utf-8",
                  "commands are posted");
      return;
    }
    const bool part = path == kCommandPartPath;
    const std::optional<std::string_view> pack = query_value(request, "pack");
    const bool packed = pack && *pack == "gzip";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* body_packing =
        headers ? soup_message_headers_get_one(headers, kPackedHeader) : nullptr;
    std::optional<std::string> upload = query_name(request, "upload");
    std::optional<std::string> answer = query_name(request, "answer");
    if (!upload || !answer || (part && upload->empty()) ||
        (path == kCommandAnswerPath && answer->empty())) {
      finish_with(request, 400, "Bad Request", "text/plain; charset=utf-8",
                  "a part names its upload or answer in letters, digits, '-' or '_'");
      return;
    }
    // A caller that gives up a message or an answer half-way says so, and
    // what is kept of it goes at once instead of when the page is next loaded.
    if ((part || path == kCommandAnswerPath) && query_value(request, "abandon")) {
      if (part) uploads.erase(*upload);
      if (path == kCommandAnswerPath) answers.erase(*answer);
      finish_with(request, 200, "OK", "text/plain; charset=utf-8", "");
      return;
    }
    if (path == kCommandAnswerPath) {
      return answer_part(request, *answer, query_index(request), packed);
    }
    // The parts before the last gather under the upload's name; the last one
    // takes them along.
    std::shared_ptr<Chunks> chunks;
    if (!upload->empty()) {
      if (auto it = uploads.find(*upload); it != uploads.end()) {
        chunks = it->second;
        if (!part) uploads.erase(it);
      }
    }
    if (!chunks) {
      chunks = std::make_shared<Chunks>();
      if (part) uploads[*upload] = chunks;
    }
    // A part marked `first` goes before the parts that came before it: the
    // page can send a message's head once what follows it is known.
    auto* read = new BodyRead{this,
                              WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                              webkit_uri_scheme_request_get_http_body(request),
                              chunks,
                              part,
                              *answer,
                              packed,
                              chunks->list.size(),
                              part && query_value(request, "first").has_value(),
                              g_strcmp0(body_packing, "gzip") == 0};
    read->next();
  }

  // Reads a request body in pieces on the main loop onto its upload; the last
  // part routes the whole as a message.
  struct BodyRead {
    static constexpr gsize kPart = 1 << 20;
    Impl* self;
    WebKitURISchemeRequest* request;
    GInputStream* body;  // null for an empty body
    std::shared_ptr<Chunks> chunks;
    bool part;
    std::string answer;
    bool packed;
    size_t start;  // where this part's pieces begin
    bool first;
    bool body_packed;  // the body is gzip, its pieces gathered apart
    std::shared_ptr<Chunks> pieces = body_packed ? std::make_shared<Chunks>() : nullptr;

    void next() {
      if (!body) return done();
      g_input_stream_read_bytes_async(
          body, kPart, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* read = static_cast<BodyRead*>(data);
            GError* error = nullptr;
            GBytes* piece =
                g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
            if (!piece) {
              std::string text = error ? error->message : "unknown error";
              if (error) g_error_free(error);
              read->fail("could not read the command message: " + text);
              return;
            }
            if (g_bytes_get_size(piece) == 0) {
              g_bytes_unref(piece);
              read->done();
            } else {
              (read->pieces ? read->pieces : read->chunks)->add(piece);
              read->next();
            }
          },
          this);
    }

    void fail(const std::string& why) {
      if (part) {
        // The message can't be whole any more: its later parts start afresh.
        std::erase_if(self->uploads, [this](const auto& u) { return u.second == chunks; });
        finish_with(request, 500, "Internal Server Error", "text/plain; charset=utf-8", why);
      } else {
        self->responder(self->waiting(request, answer, packed))(Reply::error(why));
      }
      finish();
    }

    // A packed body is unpacked beside the main loop, then taken as one piece.
    void done() {
      if (!pieces) return taken();
      std::thread([this, pieces = std::move(pieces)] {
        std::optional<std::string> text = gunzipped(pieces->joined());
        on_main([this, text = std::move(text)]() mutable {
          if (!text) return fail("could not read the command message: it is not gzip");
          auto* owned = new std::string(std::move(*text));
          chunks->add(g_bytes_new_with_free_func(
              owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
              owned));
          taken();
        });
      }).detach();
    }

    void taken() {
      if (part) {
        if (first && start <= chunks->list.size()) {
          std::rotate(chunks->list.begin(), chunks->list.begin() + static_cast<ptrdiff_t>(start),
                      chunks->list.end());
        }
        finish_with(request, 200, "OK", "text/plain; charset=utf-8", "");
        return finish();
      }
      Impl* impl = self;
      auto respond = impl->responder(impl->waiting(request, answer, packed));
      std::shared_ptr<Chunks> whole = std::move(chunks);
      finish();
      if (whole->list.size() <= 1) {
        std::string_view text = whole->list.empty() ? "" : Chunks::view(whole->list.front());
        return impl->route(MessageText{whole, text}, respond);
      }
      // Joined beside the main loop, routed on it.
      std::thread([impl, whole = std::move(whole), respond = std::move(respond)]() mutable {
        auto text = std::make_shared<std::string>(whole->joined());
        whole.reset();
        on_main([impl, text = std::move(text), respond = std::move(respond)] {
          impl->route(MessageText{text, std::string_view(*text)}, respond);
        });
      }).detach();
    }

    void finish() {
      if (body) g_object_unref(body);
      g_object_unref(request);
      delete this;
    }
  };

  // --- Navigation lock --------------------------------------------------

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri_scheme(target) == kScheme) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Links out of the page go to the system's handler; file and data URLs,
    // dropped files and every other scheme go nowhere.
    webkit_policy_decision_ignore(decision);
    std::string_view scheme = uri_scheme(target);
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
      self->app->open_url(std::string(target), [](Result<void>) {});
    }
    return TRUE;
  }

  // --- The page's process ------------------------------------------------

  // A page whose process ended comes back at once: the decks, the mixer and a
  // recording live here and go on, and the page shows them again through its
  // polls. A process that keeps dying is loaded again at most kReloadsPerMinute
  // times a minute, so it can't take the machine with it.
  static constexpr size_t kReloadsPerMinute = 3;
  static constexpr gint64 kMinute = 60 * G_USEC_PER_SEC;

  static const char* termination_text(WebKitWebProcessTerminationReason reason) {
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

  static void page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->quitting) return;
    const gint64 now = g_get_monotonic_time();
    while (!self->reloads.empty() && now - self->reloads.front() >= kMinute) {
      self->reloads.pop_front();
    }
    if (self->held_reload) return;  // the page is already to be loaded again
    if (self->reloads.size() < kReloadsPerMinute) {
      std::fprintf(stderr, "[page] the page's process %s; loading the page again\n",
                   termination_text(reason));
      self->reload_page();
      return;
    }
    const gint64 wait = self->reloads.front() + kMinute - now;
    const guint seconds = static_cast<guint>((wait + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
    std::fprintf(stderr,
                 "[page] the page's process %s, after %zu reloads within a minute; loading the "
                 "page again in %u s\n",
                 termination_text(reason), self->reloads.size(), seconds);
    self->held_reload = g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->held_reload = 0;
          self->reload_page();
          return G_SOURCE_REMOVE;
        },
        self);
  }

  void reload_page() {
    if (!view || quitting) return;
    reloads.push_back(g_get_monotonic_time());
    std::string uri = std::string(kOrigin) + "/" + std::string(main_window().page);
    webkit_web_view_load_uri(view, uri.c_str());
  }

  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // one window: window.open() opens nothing
  }

  bool page_is_local() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && starts_with(uri, std::string(kOrigin) + "/");
  }

  // --- Bridge -------------------------------------------------------------

  void deliver(uint64_t id, std::string envelope) {
    if (auto it = requests.find(id); it != requests.end()) {
      DoorRequest door = std::move(it->second);
      requests.erase(it);
      if (on_reply) on_reply(envelope);
      if (!door.answer.empty()) {
        auto text = std::make_shared<const std::string>(std::move(envelope));
        std::vector<size_t> cuts = part_cuts(*text, door.packed ? kPackedAnswerPart : kAnswerPart);
        const size_t parts = cuts.size() - 1;
        const size_t end = cuts[1];
        if (parts > 1) answers[door.answer] = {text, std::move(cuts), 1, door.packed};
        send_part(door.request, std::move(text), 0, end, parts, door.packed);
      } else if (door.packed) {
        send_part(door.request, std::make_shared<const std::string>(std::move(envelope)), 0,
                  std::string::npos, 0, true);
      } else {
        finish_with(door.request, 200, "OK", "application/json; charset=utf-8",
                    std::move(envelope));
      }
      g_object_unref(door.request);
      return;
    }
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending p = it->second;
    pending.erase(it);
    if (on_reply) on_reply(envelope);
    GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
    JSCValue* value = jsc_value_new_string_from_bytes(p.js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.js);
  }

  // Notes a door request as waiting for its answer; answers its id.
  uint64_t waiting(WebKitURISchemeRequest* request, std::string answer, bool packed) {
    uint64_t id = next_id++;
    requests[id] = {WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(answer), packed};
    return id;
  }

  // The engine hands a response to the page in small pieces, each a task of the
  // page's main thread and each ahead of any later answer there, so a large
  // answer all at once would hold the deck poll's answers back for seconds.
  // Taken in parts, a couple at a time, it never queues more than those.
  static constexpr size_t kAnswerPart = 256 * 1024;
  // Packed, a collection's part of this size crosses in about as many pieces.
  static constexpr size_t kPackedAnswerPart = 2 * 1024 * 1024;
  // Smaller bodies cross as they are: packing them would save nothing.
  static constexpr size_t kPackFrom = 16 * 1024;

  // Where each part of an answer begins, each cut before a character, and its
  // end: at least one part, so an empty answer is one empty part.
  static std::vector<size_t> part_cuts(std::string_view text, size_t length) {
    std::vector<size_t> cuts{0};
    while (cuts.back() < text.size() || cuts.size() == 1) {
      size_t cut = std::min(cuts.back() + length, text.size());
      while (cut > cuts.back() + 1 && cut < text.size() &&
             (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
      cuts.push_back(cut);
    }
    return cuts;
  }

  // Part `index` of a held answer; the answer is gone once every part has been
  // given.
  void answer_part(WebKitURISchemeRequest* request, const std::string& name,
                   std::optional<size_t> index, bool packed) {
    auto it = answers.find(name);
    if (it == answers.end() || !index || *index == 0 || *index + 1 >= it->second.cuts.size()) {
      finish_with(request, 404, "Not Found", "text/plain; charset=utf-8",
                  "no such part of an answer is kept");
      return;
    }
    HeldAnswer& held = it->second;
    const size_t begin = held.cuts[*index];
    const size_t end = held.cuts[*index + 1];
    std::shared_ptr<const std::string> text = held.text;
    const bool pack = packed && held.packed;
    if (++held.given + 1 >= held.cuts.size()) answers.erase(it);
    send_part(request, std::move(text), begin, end, 0, pack);
  }

  // Sends `text`'s bytes from `begin` to `end` as an answer's body; packed, it
  // is compressed beside the main loop and sent from it when done.
  static void send_part(WebKitURISchemeRequest* request, std::shared_ptr<const std::string> text,
                        size_t begin, size_t end, size_t parts, bool packed) {
    const std::string_view body = std::string_view(*text).substr(begin, end - begin);
    if (!packed || body.size() < kPackFrom) {
      finish_with(request, 200, "OK", "application/json; charset=utf-8", std::string(body), parts);
      return;
    }
    g_object_ref(request);
    std::thread([request, text = std::move(text), body, parts] {
      std::optional<std::string> gzip = gzipped(body);
      on_main([request, body = gzip ? std::move(*gzip) : std::string(body), parts,
               packed = gzip.has_value()]() mutable {
        finish_with(request, 200, "OK", "application/json; charset=utf-8", std::move(body), parts,
                    packed ? "gzip" : nullptr);
        g_object_unref(request);
      });
    }).detach();
  }

  // Both doors answer through here: the envelope is made where the command
  // answered, and handed to the page on the main thread.
  std::function<void(Reply)> responder(uint64_t id) {
    return [this, id](Reply r) {
      std::string envelope = r.ok ? ok_envelope(std::move(r.text)) : err_envelope(r.text);
      on_main([this, id, envelope = std::move(envelope)]() mutable {
        deliver(id, std::move(envelope));
      });
    };
  }

  // One dispatcher behind both doors.
  void route(const MessageText& msg, const std::function<void(Reply)>& respond) {
    route_bridge_message(
        msg,
        [this](std::string name, ArgsSource args, std::function<void(Reply)> answer) {
          return handler && handler(std::move(name), std::move(args), std::move(answer));
        },
        [this](std::string name, std::shared_ptr<JValue> args, std::function<void(Reply)> answer) {
          call_plugin(std::move(name), std::move(args), std::move(answer));
        },
        respond);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    uint64_t id = self->next_id++;
    self->pending[id] = {webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    auto respond = self->responder(id);
    if (!jsc_value_is_string(message)) {
      respond(Reply::error("invalid command message: expected a JSON text"));
      return TRUE;
    }
    // Kept, not copied: an asynchronous command parses it on its worker.
    char* text = jsc_value_to_string(message);
    std::shared_ptr<const char> owned(text ? text : g_strdup(""),
                                      [](const char* p) { g_free(const_cast<char*>(p)); });
    const MessageText msg{owned, std::string_view(owned.get())};
    self->route(msg, respond);
    return TRUE;
  }

  void call_plugin(std::string cmd, std::shared_ptr<JValue> args,
                   std::function<void(Reply)> respond) {
    Result<void> allowed = check_permission(context, main_window().label, page_is_local(), cmd);
    if (!allowed.ok()) {
      respond(Reply::error(allowed.error()));
      return;
    }
    for (const Plugin& plugin : plugins) {
      for (const auto& [operation, handle] : plugin.operations) {
        if (cmd == "plugin:" + plugin.name + "|" + operation) {
          PluginCall call{cmd, *args, *app, std::move(respond)};
          handle(call);
          return;
        }
      }
    }
    respond(Reply::error(command_not_found_text(cmd)));
  }

  // --- Window -------------------------------------------------------------

  void create_window() {
    const WindowConfig& config = main_window();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_position(GTK_WINDOW(window),
                            config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    if (context.default_icon) {
      GBytes* pixels =
          g_bytes_new_static(context.default_icon->data(), context.default_icon->size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                                  kIconSize, kIconSize * 4);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
      g_bytes_unref(pixels);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->window = nullptr;
                       self->view = nullptr;
                       if (!self->quitting) {
                         self->quitting = true;
                         gtk_main_quit();
                       }
                     }),
                     this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::vesko", G_CALLBACK(on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, config.scripts);
    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(create_view), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(page_process_ended), this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       static_cast<Impl*>(data)->uploads.clear();
                       static_cast<Impl*>(data)->answers.clear();
                     }),
                     this);
    if (automation) {
      // The driver closes the view when its session ends; the program ends with it.
      g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         if (self->window) gtk_widget_destroy(self->window);
                       }),
                       this);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (config.visible) gtk_widget_show_all(window);
  }

  // The web view's own data lives under the cache directory, never beside the library.
  void create_web_context() {
    std::string base = std::string(g_get_user_cache_dir()) + "/" + std::string(context.identifier);
    std::string data_dir = base + "/webkit-data";
    std::string cache_dir = base + "/webkit-cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    // The page's process measures its own memory every half minute by reading
    // /proc/self/smaps on its main thread, which holds that thread for 100 ms
    // and more once a large collection is held in the XML worker: measured every
    // ten minutes instead. The limits and what happens at them stay the engine's.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 600);
    web_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), this);
    }
  }

  // --- Automation -----------------------------------------------------------

  // A session drives the program's own window: its name is the browser name the
  // driver matches, and a request for a browsing context gets the one view.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       return static_cast<Impl*>(data)->view;
                     }),
                     self);
  }

  void start() {
    create_web_context();
    if (main_window().create_at_start) {
      create_window();
      std::string uri = std::string(kOrigin) + "/" + std::string(main_window().page);
      webkit_web_view_load_uri(view, uri.c_str());
    }
    // The loop is busy in here until the hook returns, so no call reaches the
    // handler before the states exist.
    if (setup) setup(*app);
  }
};

}  // namespace vesko::shell
