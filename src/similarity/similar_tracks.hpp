// Tracks close to a seed track by tempo or by a compatible musical key.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/track_rows.hpp"
#include "db/db.hpp"
#include "lib/result.hpp"

namespace vesko {

inline constexpr int kSimilarLimit = 50;

// At most 50 live tracks other than the seed within 6 % of its BPM or in a key
// compatible with its key: both axes first, then by BPM distance from the seed.
Result<std::vector<TrackRow>> similar_tracks(Db& db, int64_t track_id);

}  // namespace vesko
