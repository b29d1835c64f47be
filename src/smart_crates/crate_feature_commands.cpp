/*
 * Adds seven entries to the command table, each tying a command name and its argument readers to
 * the function that does the work. The readers follow the order of that function's parameters, as
 * similar_tracks shows: Takes<db> for the Db&, then I64 for the track id. A changed signature
 * therefore needs its entry changed too.
 */
#include "smart_crates/crate_feature_commands.hpp"

#include "energy_arc/energy_arc.hpp"
#include "harmonize/harmonize.hpp"
#include "similarity/similar_tracks.hpp"
#include "smart_crates/smart_crates.hpp"

namespace vesko {

void register_crate_feature_commands(CommandTable& table) {
  using state::db;
  table.add(command<"create_smart_playlist", Mode::Async, Takes<db>, Text<"name">,
                    Rec<"criteria", read_smart_criteria>>(create_smart_playlist));
  // The three optional readers stand for after_title, after_id and limit, in that order.
  table.add(
      command<"smart_playlist_tracks", Mode::Async, Takes<db>, I64<"playlistId">,
              OptText<"afterTitle">, OptI64<"afterId">, OptI64<"limit">>(smart_playlist_tracks));
  table.add(command<"harmonize_preview", Mode::Async, Takes<db>, I64<"playlistId">,
                    OptI64<"lockFirst">, OptI64<"lockLast">>(harmonize_preview));
  table.add(command<"harmonize_apply", Mode::Async, Takes<db>, I64<"playlistId">,
                    Rec<"orderedTrackIds", read_i64_list>>(harmonize_apply));
  table.add(command<"energy_arc_preview", Mode::Async, Takes<db>, I64<"playlistId">,
                    Rec<"shape", read_arc_shape>>(energy_arc_preview));
  table.add(command<"energy_arc_apply", Mode::Async, Takes<db>, I64<"playlistId">,
                    Rec<"orderedTrackIds", read_i64_list>>(energy_arc_apply));
  table.add(command<"similar_tracks", Mode::Async, Takes<db>, I64<"trackId">>(similar_tracks));
}

}  // namespace vesko
