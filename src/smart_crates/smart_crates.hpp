// Smart crates: crates whose tracks are every live track matching stored
// criteria at the moment of asking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/track_rows.hpp"
#include "db/db.hpp"
#include "lib/result.hpp"
#include "smart_crates/smart_criteria.hpp"

namespace vesko {

// The number of live tracks the criteria match, on a connection whose lock the
// caller holds. 0 when the count can't be made.
int64_t count_smart_crate(Connection& conn, const SmartCriteria& criteria);

// Adds a root crate of kind 'smart' after the live roots; answers its id.
Result<int64_t> create_smart_playlist(Db& db, const std::string& name,
                                      const SmartCriteria& criteria);

// One keyset page of the tracks a smart crate matches, with their total.
Result<TrackPage> smart_playlist_tracks(Db& db, int64_t playlist_id,
                                        const std::optional<std::string>& after_title,
                                        std::optional<int64_t> after_id,
                                        std::optional<int64_t> limit);

}  // namespace vesko
