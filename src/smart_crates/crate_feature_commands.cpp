#include "smart_crates/crate_feature_commands.hpp"

#include "energy_arc/energy_arc.hpp"
#include "harmonize/harmonize.hpp"
#include "similarity/similar_tracks.hpp"
#include "smart_crates/smart_crates.hpp"

namespace vesko {

namespace {

Result<std::vector<int64_t>> read_id_list(const JValue& v) {
  return read_list<int64_t>(v, read_i64);
}

}  // namespace

void register_crate_feature_commands(CommandTable& table) {
  table.add({"create_smart_playlist", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("create_smart_playlist", states, a);
               auto db = args.db();
               auto name = args.text("name");
               auto criteria = args.read<SmartCriteria>("criteria", read_smart_criteria);
               if (args.failed()) return args.failure();
               return reply(create_smart_playlist(*db, name, criteria));
             }});
  table.add({"smart_playlist_tracks", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("smart_playlist_tracks", states, a);
               auto db = args.db();
               auto playlist_id = args.i64("playlistId");
               auto after_title = args.opt_text("afterTitle");
               auto after_id = args.opt_i64("afterId");
               auto limit = args.opt_i64("limit");
               if (args.failed()) return args.failure();
               return reply(smart_playlist_tracks(*db, playlist_id, after_title, after_id, limit));
             }});
  table.add({"harmonize_preview", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("harmonize_preview", states, a);
               auto db = args.db();
               auto playlist_id = args.i64("playlistId");
               auto lock_first = args.opt_i64("lockFirst");
               auto lock_last = args.opt_i64("lockLast");
               if (args.failed()) return args.failure();
               return reply(harmonize_preview(*db, playlist_id, lock_first, lock_last));
             }});
  table.add({"harmonize_apply", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("harmonize_apply", states, a);
               auto db = args.db();
               auto playlist_id = args.i64("playlistId");
               auto ids = args.read<std::vector<int64_t>>("orderedTrackIds", read_id_list);
               if (args.failed()) return args.failure();
               return reply(harmonize_apply(*db, playlist_id, ids));
             }});
  table.add({"energy_arc_preview", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("energy_arc_preview", states, a);
               auto db = args.db();
               auto playlist_id = args.i64("playlistId");
               auto shape = args.read<ArcShape>("shape", read_arc_shape);
               if (args.failed()) return args.failure();
               return reply(energy_arc_preview(*db, playlist_id, shape));
             }});
  table.add({"energy_arc_apply", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("energy_arc_apply", states, a);
               auto db = args.db();
               auto playlist_id = args.i64("playlistId");
               auto ids = args.read<std::vector<int64_t>>("orderedTrackIds", read_id_list);
               if (args.failed()) return args.failure();
               return reply(energy_arc_apply(*db, playlist_id, ids));
             }});
  table.add({"similar_tracks", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("similar_tracks", states, a);
               auto db = args.db();
               auto track_id = args.i64("trackId");
               if (args.failed()) return args.failure();
               return reply(similar_tracks(*db, track_id));
             }});
}

}  // namespace vesko
