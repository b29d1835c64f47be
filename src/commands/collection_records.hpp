// The collection records exchanged with the page: read from an import payload
// (object or array form), and the location, grid and cue records written back
// out by the export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct Location {
  std::string volume_key;
  std::string rel_path;
};

struct Grid {
  int64_t at_ms = 0;
  double bpm = 0;
  int64_t beat = 0;
};

struct Cue {
  std::string kind;
  std::optional<int64_t> slot;
  double position_ms = 0;
  std::optional<double> length_ms;
  std::optional<std::string> color;
  std::optional<std::string> label;
};

struct ParsedTrack {
  std::string rekordbox_id;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> remixer;
  std::optional<std::string> label;
  std::optional<std::string> genre;
  std::optional<int64_t> year;
  int64_t duration_ms = 0;
  std::optional<int64_t> sample_rate;
  std::optional<double> bpm;
  std::optional<std::string> key;
  int64_t play_count = 0;
  std::optional<Location> location;
  std::vector<Grid> grid;
  std::vector<Cue> cues;
};

struct PlaylistTrackRef {
  std::string rekordbox_id;
};

struct PlaylistNode {
  std::string name;
  std::string kind;
  std::vector<PlaylistNode> children;
  std::vector<PlaylistTrackRef> tracks;
};

struct ImportPayload {
  std::string source;
  std::optional<std::string> product_name;
  std::optional<std::string> product_version;
  std::vector<ParsedTrack> tracks;
  std::vector<PlaylistNode> playlists;
};

// Deepest crate tree a payload may carry; a top-level node is level 1. Deeper
// trees are refused so that neither reading nor importing can exhaust the stack.
inline constexpr int kMaxCrateDepth = 256;
inline constexpr const char* kCrateTreeTooDeep =
    "invalid value: a crate tree nested deeper than 256 levels";

// Readers: each gives the whole record or the reason of the first fault met.
Result<ImportPayload> read_import_payload(const JValue& v);
Result<ParsedTrack> read_parsed_track(const JValue& v);
Result<Location> read_location(const JValue& v);
Result<Grid> read_grid(const JValue& v);
Result<Cue> read_cue(const JValue& v);
Result<PlaylistNode> read_playlist_node(const JValue& v);
Result<PlaylistTrackRef> read_playlist_track_ref(const JValue& v);
Result<std::vector<Grid>> read_grid_list(const JValue& v);
// A stored beat-grid text (JSON, whitespace allowed around the list) read as a
// grid list; none when it does not read.
std::optional<std::vector<Grid>> read_grid_text(std::string_view text);

// Writers: compact objects with every key in record order.
void write_json(JsonWriter& w, const Location& v);
void write_json(JsonWriter& w, const Grid& v);
void write_json(JsonWriter& w, const Cue& v);

// The stored beat-grid text of a grid list, e.g. [{"atMs":120,"bpm":128.0,"beat":1}].
std::string grid_list_text(const std::vector<Grid>& grid);

}  // namespace vesko
