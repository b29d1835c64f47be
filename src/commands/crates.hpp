// The crate tree: folders, lists and smart crates, and the tracks of a list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/track_rows.hpp"
#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

// One live crate as the tree query reads it.
struct CrateRow {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
  std::string name;
  std::string kind;  // "list", "folder" or "smart"
};

struct CrateNode {
  int64_t id = 0;
  std::string name;
  std::string kind;
  std::vector<CrateNode> children;  // in rank order
  int64_t track_count = 0;
};

// {"id","name","kind","children","track_count"}
void write_json(JsonWriter& w, const CrateNode& node);

// The live crates reachable from the root, each level in rank order.
Result<std::vector<CrateNode>> list_playlists(Db& db);

// The crate's live entries whose track is live, in entry rank order.
Result<std::vector<TrackRow>> playlist_tracks(Db& db, int64_t playlist_id);

// Tombstones one crate; its entries and child crates keep their own state.
Result<void> delete_playlist(Db& db, int64_t playlist_id);

// The number of live tracks a smart crate's criteria match, from its stored
// `smart_query` text (none when the column is null or unreadable; such criteria
// are empty and match every live track). 0 when the count can't be made.
int64_t smart_crate_track_count(Connection& conn, const std::optional<std::string>& smart_query);

}  // namespace vesko
