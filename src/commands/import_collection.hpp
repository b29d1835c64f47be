// Writing one collection document into the library, all of it or none of it.
#pragma once

#include <cstdint>

#include "commands/collection_records.hpp"
#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

// Rows the import inserted: every payload track, cue rows, crates (folders and
// lists at every depth) and crate entries whose track was found.
struct ImportSummary {
  uint64_t tracks = 0;
  uint64_t cues = 0;
  uint64_t playlists = 0;
  uint64_t items = 0;
};

void write_json(JsonWriter& w, const ImportSummary& s);

// One transaction under the database lock. Any failing statement rolls the whole
// import back and fails with the database's error text.
Result<ImportSummary> import_collection(Db& db, const ImportPayload& payload);

}  // namespace vesko
