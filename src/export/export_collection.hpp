// Handing the whole library back to the page as one collection document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/collection_records.hpp"
#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

// One exported track, written with its 19 keys in this order. No column holds a
// bit rate, a date added or a rating, so those are always null, null and 0.
struct ExportTrack {
  std::string rekordbox_id;  // the track's row id in decimal
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> remixer;
  std::optional<std::string> label;
  std::optional<std::string> genre;
  std::optional<int64_t> year;
  int64_t duration_ms = 0;
  std::optional<int64_t> sample_rate;
  std::optional<int64_t> bit_rate;
  std::optional<double> bpm;
  std::optional<std::string> key;
  std::optional<std::string> date_added;
  int64_t play_count = 0;
  int64_t rating = 0;
  std::optional<Location> location;
  std::vector<Grid> grid;
  std::vector<Cue> cues;
};

void write_json(JsonWriter& w, const ExportTrack& t);

// The answer of `export_collection`: the complete compact JSON text
// {"tracks":[...],"playlists":[...]}, written track by track as the library is
// read rather than built as a tree first.
struct ExportCollection {
  std::string json;
};

inline void write_json(JsonWriter& w, const ExportCollection& c) {
  w.raw(c.json);
}

// Reads every live track (one copy per file row) with its analysis, location,
// grid and cues, and the tree of live crates that are not smart, under the
// database lock. Fails with the database's error text when a statement cannot be
// prepared or stepping through its rows fails; a row whose values don't fit is
// left out.
Result<ExportCollection> export_collection(Db& db);

}  // namespace vesko
