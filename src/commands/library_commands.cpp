#include "commands/library_commands.hpp"

#include "commands/crates.hpp"
#include "commands/library_stats.hpp"
#include "commands/search.hpp"
#include "commands/text_files.hpp"

namespace vesko {

void register_library_commands(CommandTable& table) {
  table.add({"search_tracks", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("search_tracks", states, a);
               auto db = args.db();
               auto query = args.text("query");
               auto after_title = args.opt_text("afterTitle");
               auto after_id = args.opt_i64("afterId");
               auto limit = args.opt_i64("limit");
               if (args.failed()) return args.failure();
               return reply(search_tracks(*db, query, after_title, after_id, limit));
             }});
  table.add({"library_stats", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("library_stats", states, a);
               auto db = args.db();
               if (args.failed()) return args.failure();
               return reply(library_stats(*db));
             }});
  table.add({"list_playlists", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("list_playlists", states, a);
               auto db = args.db();
               if (args.failed()) return args.failure();
               return reply(list_playlists(*db));
             }});
  table.add({"playlist_tracks", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("playlist_tracks", states, a);
               auto db = args.db();
               auto playlist_id = args.i64("playlistId");
               if (args.failed()) return args.failure();
               return reply(playlist_tracks(*db, playlist_id));
             }});
  table.add({"delete_playlist", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("delete_playlist", states, a);
               auto db = args.db();
               auto playlist_id = args.i64("playlistId");
               if (args.failed()) return args.failure();
               return reply(delete_playlist(*db, playlist_id));
             }});
  // Neither takes the database lock, so neither queues behind a command waiting for it.
  table.add({"read_text_file", Mode::Async,
             [](const AppStates& states, const JValue* a) {
               Args args("read_text_file", states, a);
               auto path = args.text("path");
               if (args.failed()) return args.failure();
               return reply(read_text_file(path));
             },
             Lane::LockFree});
  table.add({"write_text_file", Mode::Async,
             [](const AppStates& states, const JValue* a) {
               Args args("write_text_file", states, a);
               auto path = args.text("path");
               auto contents = args.text("contents");
               if (args.failed()) return args.failure();
               // Not a state the command takes: it only names the file to spare.
               const std::string live = states.db ? states.db->file_path() : "";
               return reply(write_text_file(path, contents, live));
             },
             Lane::LockFree});
}

}  // namespace vesko
