// Full-text search over the library with keyset paging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/track_rows.hpp"
#include "db/db.hpp"
#include "lib/result.hpp"

namespace vesko {

// The query trimmed of Unicode white space, its double quotes removed and "*"
// appended, handed to FTS5 as an expression; none for a blank query.
std::optional<std::string> search_match_text(std::string_view query);

// The fallback for a text FTS5 refuses as an expression ("AC/DC", "Jay-Z",
// "don't"): every white-space separated term quoted, the last one a prefix.
// None when the text has no terms.
std::optional<std::string> quoted_match_text(std::string_view query);

// One page of the live tracks matching `query`, in keyset order.
Result<TrackPage> search_tracks(Db& db, const std::string& query,
                                const std::optional<std::string>& after_title,
                                std::optional<int64_t> after_id, std::optional<int64_t> limit);

// Reads the live tracks' kept copy on the library's connection ahead of the
// first search, which otherwise reads every title of a big library while the
// page waits for its first rows. A failure is left for that search to meet.
void read_ahead_for_search(Db& db);

}  // namespace vesko
