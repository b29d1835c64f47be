#include "commands/library_commands.hpp"

#include "commands/crates.hpp"
#include "commands/library_stats.hpp"
#include "commands/search.hpp"
#include "commands/text_files.hpp"

namespace vesko {
namespace {

// Not a state the command takes, so it never fails the call: the library's own
// file, which writing a text file must spare, or nothing where none is open.
struct live_file {
  static std::string take(Args& a) {
    const auto& db = a.states().db;
    return db ? db->file_path() : "";
  }
};

}  // namespace

void register_library_commands(CommandTable& table) {
  using state::db;
  table.add(command<"search_tracks", Mode::Async, Takes<db>, Text<"query">, OptText<"afterTitle">,
                    OptI64<"afterId">, OptI64<"limit">>(search_tracks));
  table.add(command<"library_stats", Mode::Async, Takes<db>>(library_stats));
  table.add(command<"list_playlists", Mode::Async, Takes<db>>(list_playlists));
  table.add(command<"playlist_tracks", Mode::Async, Takes<db>, I64<"playlistId">>(playlist_tracks));
  table.add(command<"delete_playlist", Mode::Async, Takes<db>, I64<"playlistId">>(delete_playlist));
  // Neither takes the database lock, so neither queues behind a command waiting for it.
  table.add(command<"read_text_file", Mode::Async, Takes<>, Text<"path">>(read_text_file,
                                                                          Lane::LockFree));
  table.add(
      command<"write_text_file", Mode::Async, Takes<live_file>, Text<"path">, Text<"contents">>(
          [](const std::string& live, const std::string& path, const std::string& contents) {
            return write_text_file(path, contents, live);
          },
          Lane::LockFree));
}

}  // namespace vesko
