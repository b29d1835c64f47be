// Automatic cue generation: "Intro" and "Outro" memory cues for every live track
// that has no live cue yet, one pair per usable file.
#pragma once

#include <cstdint>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

// The most seconds of a file decoded for its intro and outro.
inline constexpr uint64_t kAutoCueDecodeSeconds = 3600;

struct AutoCueReport {
  int64_t tracks_checked = 0;   // candidate rows (one per file of a track without cues)
  int64_t already_prepped = 0;  // live tracks that had a live cue; 0 when the count failed
  int64_t unresolvable = 0;     // file not found on this machine
  int64_t undecodable = 0;      // found, but would not decode
  int64_t intro_cues_added = 0;
  int64_t outro_cues_added = 0;
};

void write_json(JsonWriter& w, const AutoCueReport& r);

// Holds the database lock throughout, decoding included. Fails with the
// poisoned-lock text, or the database's text when the candidates can't be read
// or an insert fails (the cues inserted before it stay).
Result<AutoCueReport> generate_auto_cues(Db& db);

}  // namespace vesko
