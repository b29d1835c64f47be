// The bridge's second door: commands posted on the page's scheme by its own
// origin only, messages read and answers handed out in parts, gzip when asked.
// Main thread only; a large text is joined, packed and unpacked beside the loop.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace vesko::shell {

struct CommandDoor {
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

  ~CommandDoor();
};

// Serves a request of the door's paths: kCommandPath, kCommandPartPath or
// kCommandAnswerPath.
void serve_command(App::Impl& impl, WebKitURISchemeRequest* request, std::string_view path);

// Drops what `view`'s document left in parts whenever a new one is loaded.
void forget_parts_of_old_documents(CommandDoor& door, WebKitWebView* view);

// Hands `envelope` to the door's request waiting under `id`; false, with
// `envelope` as it was, when no request of the door waits under it.
bool answer_door_request(App::Impl& impl, uint64_t id, std::string& envelope);

}  // namespace vesko::shell
