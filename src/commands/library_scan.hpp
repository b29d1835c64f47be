// The library scan: presence of every file on disk, then whatever its track
// still lacks — the audio fingerprint, tempo, key, energy rating and loudness —
// from one decoding of the file's first two minutes. An analysis that found
// nothing, and audio that could not be decoded, are remembered (`analysis_miss`):
// the file is decoded again for them only once it, or the analyser, changed.
#pragma once

#include <cstdint>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

// The most seconds of a file the scan decodes; the stored fingerprint covers these.
inline constexpr uint64_t kScanDecodeSeconds = 120;

struct ScanReport {
  int64_t checked = 0;           // file rows visited
  int64_t present = 0;           // found on disk
  int64_t missing = 0;           // not resolvable, or not on disk
  int64_t hashed = 0;            // fingerprints stored
  int64_t hash_failed = 0;       // wanted, not stored (undecodable, or the store failed)
  int64_t duplicates_found = 0;  // refused: another track holds the same fingerprint
  int64_t bpm_detected = 0;
  int64_t key_detected = 0;
  int64_t energy_rated = 0;
  int64_t gain_measured = 0;
};

void write_json(JsonWriter& w, const ScanReport& r);

// Runs under the database lock from the first statement to the answer. Fails only
// with the poisoned-lock text or when the file list can't be prepared.
Result<ScanReport> scan_library(Db& db);

}  // namespace vesko
