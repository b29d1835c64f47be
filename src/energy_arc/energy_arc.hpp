// Energy-arc ordering of a regular crate by the tracks' energy ratings: a set
// that builds, peaks in the middle or cools down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

enum class ArcShape : uint8_t { Build = 0, Peak = 1, CoolDown = 2 };

// "build", "peak" or "coolDown"; anything else is refused.
Result<ArcShape> read_arc_shape(const JValue& v);

struct ArcStep {
  int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<int64_t> energy;  // none when unrated
};

struct ArcPreview {
  std::vector<ArcStep> steps;  // rated in arc order, then unrated in crate order
  uint64_t unrated_count = 0;
};

// {"id","title","artist","energy"}
void write_json(JsonWriter& w, const ArcStep& step);
// {"steps","unratedCount"}
void write_json(JsonWriter& w, const ArcPreview& preview);

struct ArcOrder {
  std::vector<int64_t> rated;    // in arc order
  std::vector<int64_t> unrated;  // in crate order
};

// `entries`: (energy, track id) in crate order.
ArcOrder order_energy_arc(const std::vector<std::pair<std::optional<int64_t>, int64_t>>& entries,
                          ArcShape shape);

Result<ArcPreview> energy_arc_preview(Db& db, int64_t playlist_id, ArcShape shape);

// Ranks the crate's live entries of each id by the id's position, in one transaction.
Result<void> energy_arc_apply(Db& db, int64_t playlist_id,
                              const std::vector<int64_t>& ordered_track_ids);

}  // namespace vesko
