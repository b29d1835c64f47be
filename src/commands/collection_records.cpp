#include "commands/collection_records.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace vesko {
namespace {

// --- Field helpers: each reads one present value into its field.

template <class T>
Result<void> put(T& out, Result<T>&& r) {
  if (!r.ok()) return std::move(r).take_error();
  out = std::move(r.value());
  return ok();
}

// Optional keys: null means none, anything else must read.
template <class T, class F>
Result<void> put_opt(std::optional<T>& out, const JValue& v, F&& reader) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  auto r = reader(v);
  if (!r.ok()) return std::move(r).take_error();
  out = std::move(r.value());
  return ok();
}

Result<void> put_text(std::string& out, const JValue& v) {
  return put(out, read_text(v));
}
Result<void> put_opt_text(std::optional<std::string>& out, const JValue& v) {
  return put_opt(out, v, read_text);
}
Result<void> put_i64(int64_t& out, const JValue& v) {
  return put(out, read_i64(v));
}
Result<void> put_opt_i64(std::optional<int64_t>& out, const JValue& v) {
  return put_opt(out, v, read_i64);
}
Result<void> put_f64(double& out, const JValue& v) {
  return put(out, read_f64(v));
}
Result<void> put_opt_f64(std::optional<double>& out, const JValue& v) {
  return put_opt(out, v, read_f64);
}

// --- Shapes, keys in record order.

constexpr std::string_view kPayloadKeys[] = {"source", "productName", "productVersion", "tracks",
                                             "playlists"};
constexpr bool kPayloadRequired[] = {true, false, false, true, true};
const RecordShape kPayloadShape{"ImportPayload", kPayloadKeys, kPayloadRequired, 5};

constexpr std::string_view kTrackKeys[] = {
    "rekordboxId", "title",      "artist", "album", "remixer",   "label",    "genre", "year",
    "durationMs",  "sampleRate", "bpm",    "key",   "playCount", "location", "grid",  "cues"};
constexpr bool kTrackRequired[] = {true, false, false, false, false, false, false, false,
                                   true, false, false, false, false, false, false, false};
// The array form may leave off everything from `playCount` on.
const RecordShape kTrackShape{"ParsedTrack", kTrackKeys, kTrackRequired, 12};

constexpr std::string_view kLocationKeys[] = {"volumeKey", "relPath"};
constexpr bool kLocationRequired[] = {true, true};
const RecordShape kLocationShape{"Location", kLocationKeys, kLocationRequired, 2};

constexpr std::string_view kGridKeys[] = {"atMs", "bpm", "beat"};
constexpr bool kGridRequired[] = {true, true, true};
const RecordShape kGridShape{"Grid", kGridKeys, kGridRequired, 3};

constexpr std::string_view kCueKeys[] = {"kind",     "slot",  "positionMs",
                                         "lengthMs", "color", "label"};
constexpr bool kCueRequired[] = {true, false, true, false, false, false};
const RecordShape kCueShape{"Cue", kCueKeys, kCueRequired, 6};

constexpr std::string_view kNodeKeys[] = {"name", "kind", "children", "tracks"};
constexpr bool kNodeRequired[] = {true, true, false, false};
const RecordShape kNodeShape{"PlaylistNode", kNodeKeys, kNodeRequired, 2};

constexpr std::string_view kRefKeys[] = {"rekordboxId"};
constexpr bool kRefRequired[] = {true};
const RecordShape kRefShape{"PlaylistTrackRef", kRefKeys, kRefRequired, 1};

// `depth` is the node's level in the tree, 1 for a top-level node.
Result<PlaylistNode> read_node_at(const JValue& v, int depth) {
  if (depth > kMaxCrateDepth) return Err(kCrateTreeTooDeep);
  PlaylistNode node;
  auto r = read_record(v, kNodeShape, [&](size_t i, const JValue& f) -> Result<void> {
    switch (i) {
      case 0:
        return put_text(node.name, f);
      case 1:
        return put_text(node.kind, f);
      case 2:
        return put(node.children, read_list<PlaylistNode>(f, [depth](const JValue& e) {
                     return read_node_at(e, depth + 1);
                   }));
      case 3:
        return put(node.tracks, read_list<PlaylistTrackRef>(f, read_playlist_track_ref));
    }
    return ok();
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
  explicit WrittenGridScanner(std::string_view s) : s_(s) {}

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
        if (!literal(",")) return false;
      }
    }
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    return i_ == s_.size();
  }

 private:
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
  bool integer(int64_t& v) {
    size_t start;
    bool whole;
    if (!token(start, whole) || !whole) return false;
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
    return r.ec == std::errc() && r.ptr == s_.data() + i_;
  }
  bool number(double& v) {
    size_t start;
    bool whole;
    if (!token(start, whole)) return false;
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

std::optional<std::vector<Grid>> read_grid_text(std::string_view text) {
  std::vector<Grid> grid;
  if (WrittenGridScanner(text).scan(grid)) return grid;
  auto doc = parse_json(text);
  if (!doc.ok()) return std::nullopt;
  auto read = read_grid_list(doc.value());
  if (!read.ok()) return std::nullopt;
  return std::move(read.value());
}

Result<Location> read_location(const JValue& v) {
  Location loc;
  auto r = read_record(v, kLocationShape, [&](size_t i, const JValue& f) -> Result<void> {
    return i == 0 ? put_text(loc.volume_key, f) : put_text(loc.rel_path, f);
  });
  if (!r.ok()) return std::move(r).take_error();
  return loc;
}

Result<Grid> read_grid(const JValue& v) {
  Grid g;
  auto r = read_record(v, kGridShape, [&](size_t i, const JValue& f) -> Result<void> {
    switch (i) {
      case 0:
        return put_i64(g.at_ms, f);
      case 1:
        return put_f64(g.bpm, f);
      default:
        return put_i64(g.beat, f);
    }
  });
  if (!r.ok()) return std::move(r).take_error();
  return g;
}

Result<std::vector<Grid>> read_grid_list(const JValue& v) {
  return read_list<Grid>(v, read_grid);
}

Result<Cue> read_cue(const JValue& v) {
  Cue c;
  auto r = read_record(v, kCueShape, [&](size_t i, const JValue& f) -> Result<void> {
    switch (i) {
      case 0:
        return put_text(c.kind, f);
      case 1:
        return put_opt_i64(c.slot, f);
      case 2:
        return put_f64(c.position_ms, f);
      case 3:
        return put_opt_f64(c.length_ms, f);
      case 4:
        return put_opt_text(c.color, f);
      default:
        return put_opt_text(c.label, f);
    }
  });
  if (!r.ok()) return std::move(r).take_error();
  return c;
}

Result<PlaylistTrackRef> read_playlist_track_ref(const JValue& v) {
  PlaylistTrackRef ref;
  auto r = read_record(v, kRefShape, [&](size_t, const JValue& f) -> Result<void> {
    return put_text(ref.rekordbox_id, f);
  });
  if (!r.ok()) return std::move(r).take_error();
  return ref;
}

Result<PlaylistNode> read_playlist_node(const JValue& v) {
  return read_node_at(v, 1);
}

Result<ParsedTrack> read_parsed_track(const JValue& v) {
  ParsedTrack t;
  auto r = read_record(v, kTrackShape, [&](size_t i, const JValue& f) -> Result<void> {
    switch (i) {
      case 0:
        return put_text(t.rekordbox_id, f);
      case 1:
        return put_opt_text(t.title, f);
      case 2:
        return put_opt_text(t.artist, f);
      case 3:
        return put_opt_text(t.album, f);
      case 4:
        return put_opt_text(t.remixer, f);
      case 5:
        return put_opt_text(t.label, f);
      case 6:
        return put_opt_text(t.genre, f);
      case 7:
        return put_opt_i64(t.year, f);
      case 8:
        return put_i64(t.duration_ms, f);
      case 9:
        return put_opt_i64(t.sample_rate, f);
      case 10:
        return put_opt_f64(t.bpm, f);
      case 11:
        return put_opt_text(t.key, f);
      case 12:
        return put_i64(t.play_count, f);
      case 13:
        return put_opt(t.location, f, read_location);
      case 14:
        return put(t.grid, read_grid_list(f));
      default:
        return put(t.cues, read_list<Cue>(f, read_cue));
    }
  });
  if (!r.ok()) return std::move(r).take_error();
  return t;
}

Result<ImportPayload> read_import_payload(const JValue& v) {
  ImportPayload p;
  auto r = read_record(v, kPayloadShape, [&](size_t i, const JValue& f) -> Result<void> {
    switch (i) {
      case 0:
        return put_text(p.source, f);
      case 1:
        return put_opt_text(p.product_name, f);
      case 2:
        return put_opt_text(p.product_version, f);
      case 3:
        return put(p.tracks, read_list<ParsedTrack>(f, read_parsed_track));
      default:
        return put(p.playlists, read_list<PlaylistNode>(f, read_playlist_node));
    }
  });
  if (!r.ok()) return std::move(r).take_error();
  return p;
}

void write_json(JsonWriter& w, const Location& v) {
  w.begin_object();
  w.key("volumeKey");
  w.string(v.volume_key);
  w.key("relPath");
  w.string(v.rel_path);
  w.end_object();
}

void write_json(JsonWriter& w, const Grid& v) {
  w.begin_object();
  w.key("atMs");
  w.int64(v.at_ms);
  w.key("bpm");
  w.f64(v.bpm);
  w.key("beat");
  w.int64(v.beat);
  w.end_object();
}

void write_json(JsonWriter& w, const Cue& v) {
  w.begin_object();
  w.key("kind");
  w.string(v.kind);
  w.key("slot");
  write_json(w, v.slot);
  w.key("positionMs");
  w.f64(v.position_ms);
  w.key("lengthMs");
  write_json(w, v.length_ms);
  w.key("color");
  write_json(w, v.color);
  w.key("label");
  write_json(w, v.label);
  w.end_object();
}

std::string grid_list_text(const std::vector<Grid>& grid) {
  std::string out;
  JsonWriter w(out);
  write_json(w, grid);
  return out;
}

}  // namespace vesko
