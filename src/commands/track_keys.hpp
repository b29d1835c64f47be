// The live tracks in keyset order, read once and kept while the library stays
// unchanged, so a page needn't read every matching title again.
//
// The copy belongs to one connection and is thrown away with it. It is used
// only outside transactions, and only while neither this connection has
// changed a row (sqlite3_total_changes64) nor another one has committed
// (PRAGMA data_version) since it was read; otherwise it is read afresh.
#pragma once

#include <optional>

#include "commands/track_rows.hpp"
#include "db/db.hpp"
#include "lib/result.hpp"

namespace vesko {

// One keyset page of the live tracks among the ids that `ids` yields (a
// prepared, bound statement whose column 0 is a track id, each id at most
// once; null for every live track). `total` counts them all; ids that name no
// live track are passed over. A failure to step `ids` or to read the tracks
// fails the call. None when the copy can't be used (a transaction is open);
// the caller then pages with its own statement.
std::optional<Result<TrackPage>> page_live_tracks(Connection& conn, Stmt* ids,
                                                  const std::optional<KeysetCursor>& after,
                                                  int64_t page_size);

}  // namespace vesko
