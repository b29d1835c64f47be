// A short health summary of the library.
#pragma once

#include <cstdint>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct LibraryStats {
  int64_t total = 0;             // live tracks
  int64_t prepped = 0;           // distinct tracks with a live cue
  int64_t unprepped = 0;         // total - prepped
  int64_t missing_files = 0;     // file rows in state 'missing'
  int64_t pending_hash = 0;      // tracks waiting for their fingerprint
  int64_t duplicate_tracks = 0;  // live tracks sharing their fingerprint with another
  int64_t unplayed = 0;          // live, fingerprinted, never played
};

void write_json(JsonWriter& w, const LibraryStats& s);

Result<LibraryStats> library_stats(Db& db);

}  // namespace vesko
