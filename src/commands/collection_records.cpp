/*
 * Turns the JSON of a collection import into records, and locations, grids and cues back into
 * JSON. One constexpr description per record drives its reader, and its writer where there is one,
 * so both sides agree on the keys. Payload reading goes down from the payload to tracks and
 * playlists, and playlist nodes recurse with a depth count. Stored grid text has a shortcut: a
 * strict scanner tries the layout that the writer here produces, and whatever it turns down goes
 * through the general JSON reader.
 */
#include "commands/collection_records.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "lib/record.hpp"

namespace vesko {
namespace {

// --- Descriptions, keys in record order.

constexpr auto kLocation =
    describe<Location>({"Location", 2}, must("volumeKey", &Location::volume_key),
                       must("relPath", &Location::rel_path));

// WrittenGridScanner spells out these keys in this order. If they change here alone, written grids
// no longer match it and take the slower general way.
constexpr auto kGrid = describe<Grid>({"Grid", 3}, must("atMs", &Grid::at_ms),
                                      must("bpm", &Grid::bpm), must("beat", &Grid::beat));

// The 6 covers all the keys, so the array form can't leave off even the optional ones.
constexpr auto kCue =
    describe<Cue>({"Cue", 6}, must("kind", &Cue::kind), may("slot", &Cue::slot),
                  must("positionMs", &Cue::position_ms), may("lengthMs", &Cue::length_ms),
                  may("color", &Cue::color), may("label", &Cue::label));

constexpr auto kRef = describe<PlaylistTrackRef>(
    {"PlaylistTrackRef", 1}, must("rekordboxId", &PlaylistTrackRef::rekordbox_id));

// `children` is read by read_node_at, which counts the depth.
constexpr auto kNode = describe<PlaylistNode>(
    {"PlaylistNode", 2}, must("name", &PlaylistNode::name), must("kind", &PlaylistNode::kind),
    may("children", &PlaylistNode::children, read_playlist_node),
    may("tracks", &PlaylistNode::tracks, read_playlist_track_ref));

// The array form may leave off everything from `playCount` on.
constexpr auto kTrack = describe<ParsedTrack>(
    {"ParsedTrack", 12}, must("rekordboxId", &ParsedTrack::rekordbox_id),
    may("title", &ParsedTrack::title), may("artist", &ParsedTrack::artist),
    may("album", &ParsedTrack::album), may("remixer", &ParsedTrack::remixer),
    may("label", &ParsedTrack::label), may("genre", &ParsedTrack::genre),
    may("year", &ParsedTrack::year), must("durationMs", &ParsedTrack::duration_ms),
    may("sampleRate", &ParsedTrack::sample_rate), may("bpm", &ParsedTrack::bpm),
    may("key", &ParsedTrack::key), may("playCount", &ParsedTrack::play_count),
    may("location", &ParsedTrack::location, read_location),
    may("grid", &ParsedTrack::grid, read_grid), may("cues", &ParsedTrack::cues, read_cue));

constexpr auto kPayload =
    describe<ImportPayload>({"ImportPayload", 5}, must("source", &ImportPayload::source),
                            may("productName", &ImportPayload::product_name),
                            may("productVersion", &ImportPayload::product_version),
                            must("tracks", &ImportPayload::tracks, read_parsed_track),
                            must("playlists", &ImportPayload::playlists, read_playlist_node));

// `depth` is the node's level in the tree, 1 for a top-level node.
Result<PlaylistNode> read_node_at(const JValue& v, int depth) {
  // Checked before anything is read, which bounds the recursion. If the limit were 3, a level 3
  // node would be read, but a child of it would arrive with depth 4 and fail the whole tree.
  if (depth > kMaxCrateDepth) return Err(kCrateTreeTooDeep);
  PlaylistNode node;
  auto r = read_record(v, kNode.shape(), [&](size_t i, const JValue& f) -> Result<void> {
    // Index 2 is `children` in kNode, counting from 0, and must follow any reordering there. Read
    // through kNode instead, children would go to read_playlist_node, which starts again at depth
    // 1.
    if (i != 2) return read_key(kNode, i, node, f);
    return record_detail::read_member(
        node.children, f, [depth](const JValue& e) { return read_node_at(e, depth + 1); });
  });
  if (!r.ok()) return std::move(r).take_error();
  return node;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads exactly the text that grid_list_text writes, without building a
// document: [{"atMs":I,"bpm":N,"beat":I},...] with blanks only around the list.
// Anything else (other layouts, key orders, values at the edge of their range)
// answers false and is read the general way, so both ways give the same grid.
class WrittenGridScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit WrittenGridScanner(std::string_view s) : s_(s) {}

  // Appends to `out` as it goes, so after false it may hold the entries read before the mismatch;
  // the caller must drop them.
  bool scan(std::vector<Grid>& out) {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    if (!literal("[")) return false;
    if (!literal("]")) {
      for (;;) {
        Grid g;
        if (!literal("{\"atMs\":") || !integer(g.at_ms) || !literal(",\"bpm\":") ||
            !number(g.bpm) || !literal(",\"beat\":") || !integer(g.beat) || !literal("}")) {
          return false;
        }
        out.push_back(g);
        if (literal("]")) break;
        // After a comma the loop demands another object, so a list ending in ",]" is turned down.
        if (!literal(",")) return false;
      }
    }
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    return i_ == s_.size();
  }

 private:
  // Moves on only when the whole literal matches. A miss leaves the position alone, which lets
  // `scan` try "]" and then ",".
  bool literal(std::string_view l) {
    if (s_.substr(i_, l.size()) != l) return false;
    i_ += l.size();
    return true;
  }
  // The JSON number grammar; `whole` tells whether it had no fraction or exponent.
  bool token(size_t& start, bool& whole) {
    start = i_;
    whole = true;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    // A leading zero stands alone: for "012" the token ends after the 0, and the caller's next
    // literal then fails on the 1.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      whole = false;
      ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      whole = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    return true;
  }
  // Takes whole literals only: 1.0 and 1e3 are left to the general reader, as is a value beyond 64
  // bits.
  bool integer(int64_t& v) {
    size_t start;
    bool whole;
    if (!token(start, whole) || !whole) return false;
    // The grammar is checked first because from_chars alone would accept forms JSON forbids, such
    // as 007.
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
    return r.ec == std::errc() && r.ptr == s_.data() + i_;
  }
  bool number(double& v) {
    size_t start;
    bool whole;
    if (!token(start, whole)) return false;
    // Going through an integer matters for "-0", which gives 0.0 here but would give -0.0 if
    // parsed as a double.
    if (whole) {  // an integer literal, converted as the general reader converts it
      int64_t iv;
      auto r = std::from_chars(s_.data() + start, s_.data() + i_, iv);
      if (r.ec != std::errc() || r.ptr != s_.data() + i_) return false;
      v = static_cast<double>(iv);
      return true;
    }
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
    return r.ec == std::errc() && r.ptr == s_.data() + i_ && std::isfinite(v);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Answers nullopt when the text is not JSON or not a list of grids. "[]" is a valid grid and gives
// an empty vector, so callers can tell the two apart.
std::optional<std::vector<Grid>> read_grid_text(std::string_view text) {
  std::vector<Grid> grid;
  // On failure the partly filled `grid` is left behind, and the general way builds its own list.
  if (WrittenGridScanner(text).scan(grid)) return grid;
  auto doc = parse_json(text);
  if (!doc.ok()) return std::nullopt;
  auto read = read_grid_list(doc.value());
  if (!read.ok()) return std::nullopt;
  return std::move(read.value());
}

Result<Location> read_location(const JValue& v) {
  return read_described(v, kLocation);
}

Result<Grid> read_grid(const JValue& v) {
  return read_described(v, kGrid);
}

Result<std::vector<Grid>> read_grid_list(const JValue& v) {
  return read_list<Grid>(v, read_grid);
}

Result<Cue> read_cue(const JValue& v) {
  return read_described(v, kCue);
}

Result<PlaylistTrackRef> read_playlist_track_ref(const JValue& v) {
  return read_described(v, kRef);
}

// The entry for top-level nodes, where counting starts at 1; nested nodes must go through
// read_node_at to keep their level.
Result<PlaylistNode> read_playlist_node(const JValue& v) {
  return read_node_at(v, 1);
}

Result<ParsedTrack> read_parsed_track(const JValue& v) {
  return read_described(v, kTrack);
}

Result<ImportPayload> read_import_payload(const JValue& v) {
  return read_described(v, kPayload);
}

void write_json(JsonWriter& w, const Location& v) {
  write_record(w, v, kLocation);
}

void write_json(JsonWriter& w, const Grid& v) {
  write_record(w, v, kGrid);
}

void write_json(JsonWriter& w, const Cue& v) {
  write_record(w, v, kCue);
}

// Writes the compact form that WrittenGridScanner expects. A change of layout here would still be
// read back, but by the general reader.
std::string grid_list_text(const std::vector<Grid>& grid) {
  std::string out;
  JsonWriter w(out);
  write_json(w, grid);
  return out;
}

}  // namespace vesko
