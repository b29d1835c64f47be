// Harmonic ordering of a regular crate: a proposed order in which each track
// leads well into the next by key and tempo, and writing an order back.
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

// One live entry of the crate, in crate order.
struct HarmonizeTrack {
  int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<double> bpm;
  std::optional<std::string> key;
};

struct HarmonizeStep {
  int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<double> bpm;
  std::optional<std::string> key;
  std::optional<uint8_t> tier_from_previous;  // none for the first step
};

// {"id","title","artist","bpm","key","tierFromPrevious"}
void write_json(JsonWriter& w, const HarmonizeStep& step);

// Crates above this many live entries are refused.
inline constexpr size_t kHarmonizeLimit = 200;

// Greedy chain by lowest tier, then at most 8 passes of segment reversal. Each
// element: the track id and the tier from the element before it.
std::vector<std::pair<int64_t, std::optional<uint8_t>>> harmonize_order(
    const std::vector<HarmonizeTrack>& entries, std::optional<int64_t> lock_first,
    std::optional<int64_t> lock_last);

Result<std::vector<HarmonizeStep>> harmonize_preview(Db& db, int64_t playlist_id,
                                                     std::optional<int64_t> lock_first,
                                                     std::optional<int64_t> lock_last);

// Ranks the crate's live entries of each id by the id's position, in one transaction.
Result<void> harmonize_apply(Db& db, int64_t playlist_id,
                             const std::vector<int64_t>& ordered_track_ids);

}  // namespace vesko
