#include "shell/command_door.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>
#include <utility>

#include "shell/app_impl.hpp"
#include "shell/gzip.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"
#include "shell/script_bridge.hpp"
#include "shell/uri_text.hpp"

namespace vesko::shell {

namespace {

using Chunks = CommandDoor::Chunks;
using DoorRequest = CommandDoor::DoorRequest;
using HeldAnswer = CommandDoor::HeldAnswer;

// The engine hands a response to the page in small pieces, each a task of the
// page's main thread and each ahead of any later answer there, so a large
// answer all at once would hold the deck poll's answers back for seconds.
// Taken in parts, a couple at a time, it never queues more than those.
constexpr size_t kAnswerPart = 256 * 1024;
// Packed, a collection's part of this size crosses in about as many pieces.
constexpr size_t kPackedAnswerPart = 2 * 1024 * 1024;
// Smaller bodies cross as they are: packing them would save nothing.
constexpr size_t kPackFrom = 16 * 1024;

// Where each part of an answer begins, each cut before a character, and its
// end: at least one part, so an empty answer is one empty part.
std::vector<size_t> part_cuts(std::string_view text, size_t length) {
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

// Only the page's own origin may call. WebKit names the origin of every
// cross-origin request ("null" for a data: or sandboxed frame or a data:
// worker) and of none of its own, whose referrer is then one of the page's
// own URLs (or a blob: URL only the page's own scripts can have made).
// Anything else is refused before its body is read, so it runs nothing.
bool from_own_origin(WebKitURISchemeRequest* request) {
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
std::optional<std::string_view> query_value(WebKitURISchemeRequest* request, std::string_view key) {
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
std::optional<std::string> query_name(WebKitURISchemeRequest* request, std::string_view key) {
  std::optional<std::string_view> name = query_value(request, key);
  if (!name) return std::string();
  bool plain = !name->empty() && name->size() <= 64;
  for (char c : *name) plain = plain && (g_ascii_isalnum(c) || c == '-' || c == '_');
  return plain ? std::optional<std::string>(*name) : std::nullopt;
}

// The whole number given to "part", or nullopt.
std::optional<size_t> query_index(WebKitURISchemeRequest* request) {
  std::optional<std::string_view> digits = query_value(request, "part");
  if (!digits || digits->empty()) return std::nullopt;
  size_t value = 0;
  const char* last = digits->data() + digits->size();
  auto [end, ec] = std::from_chars(digits->data(), last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Notes a door request as waiting for its answer; answers its id.
uint64_t waiting(App::Impl& impl, WebKitURISchemeRequest* request, std::string answer,
                 bool packed) {
  uint64_t id = impl.bridge.next_id++;
  impl.door.requests[id] = {WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(answer),
                            packed};
  return id;
}

// Reads a request body in pieces on the main loop onto its upload; the last
// part routes the whole as a message.
struct BodyRead {
  static constexpr gsize kPart = 1 << 20;
  App::Impl* self;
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
          GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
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
      std::erase_if(self->door.uploads, [this](const auto& u) { return u.second == chunks; });
      finish_with(request, 500, "Internal Server Error", "text/plain; charset=utf-8", why);
    } else {
      responder(*self, waiting(*self, request, answer, packed))(Reply::error(why));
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
    App::Impl* impl = self;
    auto respond = responder(*impl, waiting(*impl, request, answer, packed));
    std::shared_ptr<Chunks> whole = std::move(chunks);
    finish();
    if (whole->list.size() <= 1) {
      std::string_view text = whole->list.empty() ? "" : Chunks::view(whole->list.front());
      return route(*impl, MessageText{whole, text}, respond);
    }
    // Joined beside the main loop, routed on it.
    std::thread([impl, whole = std::move(whole), respond = std::move(respond)]() mutable {
      auto text = std::make_shared<std::string>(whole->joined());
      whole.reset();
      on_main([impl, text = std::move(text), respond = std::move(respond)] {
        route(*impl, MessageText{text, std::string_view(*text)}, respond);
      });
    }).detach();
  }

  void finish() {
    if (body) g_object_unref(body);
    g_object_unref(request);
    delete this;
  }
};

// Sends `text`'s bytes from `begin` to `end` as an answer's body; packed, it
// is compressed beside the main loop and sent from it when done.
void send_part(WebKitURISchemeRequest* request, std::shared_ptr<const std::string> text,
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

// Part `index` of a held answer; the answer is gone once every part has been
// given.
void answer_part(App::Impl& impl, WebKitURISchemeRequest* request, const std::string& name,
                 std::optional<size_t> index, bool packed) {
  auto it = impl.door.answers.find(name);
  if (it == impl.door.answers.end() || !index || *index == 0 ||
      *index + 1 >= it->second.cuts.size()) {
    finish_with(request, 404, "Not Found", "text/plain; charset=utf-8",
                "no such part of an answer is kept");
    return;
  }
  HeldAnswer& held = it->second;
  const size_t begin = held.cuts[*index];
  const size_t end = held.cuts[*index + 1];
  std::shared_ptr<const std::string> text = held.text;
  const bool pack = packed && held.packed;
  if (++held.given + 1 >= held.cuts.size()) impl.door.answers.erase(it);
  send_part(request, std::move(text), begin, end, 0, pack);
}

}  // namespace

CommandDoor::~CommandDoor() {
  for (auto& [id, door] : requests) g_object_unref(door.request);
}

void serve_command(App::Impl& impl, WebKitURISchemeRequest* request, std::string_view path) {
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
    if (part) impl.door.uploads.erase(*upload);
    if (path == kCommandAnswerPath) impl.door.answers.erase(*answer);
    finish_with(request, 200, "OK", "text/plain; charset=utf-8", "");
    return;
  }
  if (path == kCommandAnswerPath) {
    return answer_part(impl, request, *answer, query_index(request), packed);
  }
  // The parts before the last gather under the upload's name; the last one
  // takes them along.
  std::shared_ptr<Chunks> chunks;
  if (!upload->empty()) {
    if (auto it = impl.door.uploads.find(*upload); it != impl.door.uploads.end()) {
      chunks = it->second;
      if (!part) impl.door.uploads.erase(it);
    }
  }
  if (!chunks) {
    chunks = std::make_shared<Chunks>();
    if (part) impl.door.uploads[*upload] = chunks;
  }
  // A part marked `first` goes before the parts that came before it: the
  // page can send a message's head once what follows it is known.
  auto* read = new BodyRead{&impl,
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

void forget_parts_of_old_documents(CommandDoor& door, WebKitWebView* view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     static_cast<CommandDoor*>(data)->uploads.clear();
                     static_cast<CommandDoor*>(data)->answers.clear();
                   }),
                   &door);
}

bool answer_door_request(App::Impl& impl, uint64_t id, std::string& envelope) {
  if (auto it = impl.door.requests.find(id); it != impl.door.requests.end()) {
    DoorRequest door = std::move(it->second);
    impl.door.requests.erase(it);
    if (impl.on_reply) impl.on_reply(envelope);
    if (!door.answer.empty()) {
      auto text = std::make_shared<const std::string>(std::move(envelope));
      std::vector<size_t> cuts = part_cuts(*text, door.packed ? kPackedAnswerPart : kAnswerPart);
      const size_t parts = cuts.size() - 1;
      const size_t end = cuts[1];
      if (parts > 1) impl.door.answers[door.answer] = {text, std::move(cuts), 1, door.packed};
      send_part(door.request, std::move(text), 0, end, parts, door.packed);
    } else if (door.packed) {
      send_part(door.request, std::make_shared<const std::string>(std::move(envelope)), 0,
                std::string::npos, 0, true);
    } else {
      finish_with(door.request, 200, "OK", "application/json; charset=utf-8", std::move(envelope));
    }
    g_object_unref(door.request);
    return true;
  }
  return false;
}

}  // namespace vesko::shell
