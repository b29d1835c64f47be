/*
 * Builds the collection text in one pass under one database lock. Track rows and cue rows are read
 * into lists first, then merged by ascending track id, and each track is written as soon as it is
 * put together. Crates and their entries are read after that and written as a nested tree. The set
 * of track ids gathered while tracks are written decides which crate entries appear, so the tracks
 * must come first. RowReader guards each row: a value of the wrong type costs that row, while a
 * database error ends the export.
 */
#include "export/export_collection.hpp"

#include <sqlite3.h>

#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commands/utf8.hpp"
#include "lib/record.hpp"

namespace vesko {
namespace {

// The left joins keep a track that has no analysis, file or volume, and give a track with two file
// rows twice. The order by id is what the cue merge relies on, and the reader in export_collection
// picks columns by their position here.
constexpr std::string_view kTrackSelect =
    "SELECT t.id, t.title, t.artist, t.album, t.remixer, t.label, t.genre, t.year,\n"
    "t.duration_ms, t.sample_rate, t.play_count,\n"
    "a.bpm, a.musical_key, a.beatgrid,\n"
    "v.fs_uuid AS volume_key, f.rel_path\n"
    "FROM track t\n"
    "LEFT JOIN analysis a ON a.track_id = t.id\n"
    "LEFT JOIN file f ON f.track_id = t.id\n"
    "LEFT JOIN volume v ON v.id = f.volume_id\n"
    "WHERE t.deleted_at IS NULL\n"
    "ORDER BY t.id";
// Within one track the cues come by position, and they are written in that order.
constexpr std::string_view kCueSelect =
    "SELECT track_id, kind, slot, position_ms, length_ms, color, label\n"
    "FROM cue WHERE deleted_at IS NULL ORDER BY track_id, position_ms";
// One rank order over the whole table is enough: the tree splits the rows by parent in reading
// order, so siblings stay ranked.
constexpr std::string_view kCrateSelect =
    "SELECT id, parent_id, name, kind FROM playlist\n"
    "WHERE deleted_at IS NULL AND kind != 'smart' ORDER BY rank";
// Entries of deleted tracks and of smart crates still come through here; the tree writer passes
// them over.
constexpr std::string_view kEntrySelect =
    "SELECT playlist_id, track_id FROM playlist_item\n"
    "WHERE deleted_at IS NULL ORDER BY playlist_id, rank";

// Reads the columns of one row by their stated types; any value that does not
// fit clears `fits`, and the caller leaves the row out.
class RowReader {
 public:
  // Make a new reader for each row, since a miss is never cleared.
  explicit RowReader(const Stmt& s) : s_(s) {}
  bool fits() const { return fits_; }

  int64_t i64(int c) {
    // The zero is a placeholder that lets the caller read on; it must not be used once fits() is
    // false.
    if (s_.column_type(c) != SQLITE_INTEGER) return miss(int64_t{0});
    return s_.int64(c);
  }
  std::optional<int64_t> opt_i64(int c) {
    // Null is a proper value here and leaves the row fitting; a text in this column does not.
    if (s_.column_type(c) == SQLITE_NULL) return std::nullopt;
    return i64(c);
  }
  // An integer value is taken as a float.
  double f64(int c) {
    int t = s_.column_type(c);
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return miss(0.0);
    return s_.f64(c);
  }
  std::optional<double> opt_f64(int c) {
    if (s_.column_type(c) == SQLITE_NULL) return std::nullopt;
    return f64(c);
  }
  std::string text(int c) {
    if (s_.column_type(c) != SQLITE_TEXT) return miss(std::string());
    std::string v = s_.text(c);
    // Text that is not valid UTF-8 counts as a misfit, so one bad title leaves out the whole
    // track.
    if (!valid_utf8(v)) return miss(std::string());
    return v;
  }
  std::optional<std::string> opt_text(int c) {
    if (s_.column_type(c) == SQLITE_NULL) return std::nullopt;
    return text(c);
  }
  // Text or blob, as stored bytes.
  std::optional<std::string> opt_bytes(int c) {
    int t = s_.column_type(c);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT && t != SQLITE_BLOB) return miss(std::optional<std::string>());
    // The bytes are not checked as UTF-8 here: a bad grid should cost the track its grid, not its
    // place in the export.
    return std::string(s_.blob(c));
  }

 private:
  // Hands back the placeholder it is given, so each reader can record the misfit and return in one
  // statement.
  template <class T>
  T miss(T v) {
    fits_ = false;
    return v;
  }
  const Stmt& s_;
  bool fits_ = true;
};

// One row of kTrackSelect as stored. The beat grid stays raw bytes until its track is written.
struct ExportTrackRow {
  int64_t id = 0;
  std::optional<std::string> title, artist, album, remixer, label, genre;
  std::optional<int64_t> year;
  int64_t duration_ms = 0;
  std::optional<int64_t> sample_rate;
  int64_t play_count = 0;
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<std::string> beatgrid;
  std::optional<std::string> volume_key;
  std::optional<std::string> rel_path;
};

// A crate without a parent_id sits at the top level.
struct CrateRow {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
  std::string name;
  std::string kind;
};

// Steps through every row of a statement without parameters, handing each to
// `row`. A stepping failure fails the whole export rather than shortening it.
template <class F>
Result<void> each_row(Connection& conn, std::string_view sql, F&& row) {
  // `row` sees the statement standing on one row and must copy what it needs, because the next
  // step moves on.
  auto prepared = conn.prepare(sql);
  if (!prepared.ok()) return std::move(prepared).take_error();
  Stmt& s = prepared.value();
  for (;;) {
    auto more = s.step();
    if (!more.ok()) return std::move(more).take_error();
    if (!more.value()) return ok();
    row(s);
  }
}

// A missing grid and one that cannot be parsed both come out as an empty list.
std::vector<Grid> read_stored_grid(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  auto grid = read_grid_text(*bytes);
  return grid ? std::move(*grid) : std::vector<Grid>();
}

// Writes the crates as nested arrays by a depth-first walk. For a folder A holding a list B, A's
// object and its "children" array stay open while A's frame is on the stack; B is written whole,
// then A's frame ends and closes both.
void write_crate_tree(JsonWriter& w, const std::vector<CrateRow>& crates,
                      const std::unordered_map<int64_t, std::vector<int64_t>>& entries,
                      const std::unordered_set<int64_t>& exported) {
  // Children of each parent in rank order; the walk descends only through
  // folders from the root, so looping parent links are never reached.
  std::vector<size_t> roots;
  std::unordered_map<int64_t, std::vector<size_t>> children;
  for (size_t i = 0; i < crates.size(); ++i) {
    if (crates[i].parent_id) {
      // A crate whose parent was deleted or left out is filed here too, but no frame ever asks for
      // that parent, so the crate is not written.
      children[*crates[i].parent_id].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  // Static, because a frame keeps a pointer to its list and outlives the block that pushes it.
  static const std::vector<size_t> kNone;
  static const std::vector<int64_t> kNoEntries;

  // An explicit stack, so a deep stored tree cannot exhaust the thread's stack.
  struct Frame {
    // Points into `roots` or `children`, which must not change during the walk.
    const std::vector<size_t>* kids;
    size_t next;
  };
  std::vector<Frame> stack;
  w.begin_array();
  // Each frame stands for one open array, so the array is begun before its frame is pushed.
  stack.push_back({&roots, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.kids->size()) {
      stack.pop_back();
      w.end_array();
      // The root frame has no folder around it, so popping it closes just the outer array.
      if (!stack.empty()) w.end_object();  // the folder whose children just ended
      continue;
    }
    // `next` moves on before a folder's frame is pushed: the push may relocate the frames and
    // leave `top` dangling, and the walk must resume at the following sibling.
    const CrateRow& c = crates[(*top.kids)[top.next++]];
    w.begin_object();
    w.key("name");
    w.string(c.name);
    if (c.kind == "folder") {
      w.key("kind");
      w.string("folder");
      w.key("children");
      w.begin_array();
      auto it = children.find(c.id);
      // An empty folder gets a frame as well, which ends in the next round and closes its
      // "children" as an empty array.
      stack.push_back({it == children.end() ? &kNone : &it->second, 0});
      continue;
    }
    // Any kind other than "folder" is written as a list.
    w.key("kind");
    w.string("list");
    w.key("tracks");
    w.begin_array();
    auto it = entries.find(c.id);
    for (int64_t track_id : it == entries.end() ? kNoEntries : it->second) {
      // Skips tracks that were deleted or whose row did not fit, so no playlist names a track
      // missing from "tracks". A track entered twice in a crate is written twice.
      if (!exported.count(track_id)) continue;
      w.begin_object();
      w.key("rekordboxId");
      w.string(std::to_string(track_id));
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
}

}  // namespace

// Pairs each JSON key with its member; a new member of ExportTrack needs an entry here to be
// written.
constexpr auto kExportTrack = describe<ExportTrack>(
    key("rekordboxId", &ExportTrack::rekordbox_id), key("title", &ExportTrack::title),
    key("artist", &ExportTrack::artist), key("album", &ExportTrack::album),
    key("remixer", &ExportTrack::remixer), key("label", &ExportTrack::label),
    key("genre", &ExportTrack::genre), key("year", &ExportTrack::year),
    key("durationMs", &ExportTrack::duration_ms), key("sampleRate", &ExportTrack::sample_rate),
    key("bitRate", &ExportTrack::bit_rate), key("bpm", &ExportTrack::bpm),
    key("key", &ExportTrack::key), key("dateAdded", &ExportTrack::date_added),
    key("playCount", &ExportTrack::play_count), key("rating", &ExportTrack::rating),
    key("location", &ExportTrack::location), key("grid", &ExportTrack::grid),
    key("cues", &ExportTrack::cues));

void write_json(JsonWriter& w, const ExportTrack& t) {
  write_record(w, t, kExportTrack);
}

Result<ExportCollection> export_collection(Db& db) {
  // The guard lives until the function returns, so the four queries run under the same lock.
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  std::vector<ExportTrackRow> rows;
  VESKO_TRY(each_row(conn, kTrackSelect, [&](const Stmt& s) {
    RowReader r(s);
    ExportTrackRow row;
    row.id = r.i64(0);
    row.title = r.opt_text(1);
    row.artist = r.opt_text(2);
    row.album = r.opt_text(3);
    row.remixer = r.opt_text(4);
    row.label = r.opt_text(5);
    row.genre = r.opt_text(6);
    row.year = r.opt_i64(7);
    row.duration_ms = r.i64(8);
    row.sample_rate = r.opt_i64(9);
    row.play_count = r.i64(10);
    row.bpm = r.opt_f64(11);
    row.musical_key = r.opt_text(12);
    row.beatgrid = r.opt_bytes(13);
    row.volume_key = r.opt_text(14);
    row.rel_path = r.opt_text(15);
    // Asked once, after the last column, since any earlier misfit is remembered.
    if (r.fits()) rows.push_back(std::move(row));
  }));

  // The cue rows come ordered by track id, like the track rows, so each track's
  // cues are one run of this list, found by walking both lists together.
  std::vector<int64_t> cue_track;
  // Runs parallel to cue_track: cues[i] belongs to track cue_track[i], so the two grow together. A
  // cue that does not fit is dropped alone and its track stays.
  std::vector<Cue> cues;
  VESKO_TRY(each_row(conn, kCueSelect, [&](const Stmt& s) {
    RowReader r(s);
    int64_t track_id = r.i64(0);
    Cue c;
    c.kind = r.text(1);
    c.slot = r.opt_i64(2);
    c.position_ms = r.f64(3);
    c.length_ms = r.opt_f64(4);
    c.color = r.opt_text(5);
    c.label = r.opt_text(6);
    if (r.fits()) {
      cue_track.push_back(track_id);
      cues.push_back(std::move(c));
    }
  }));

  ExportCollection result;
  // Room for a typical document, so the text is seldom copied while it grows.
  result.json.reserve(rows.size() * 450 + cues.size() * 110 + 64);
  // The text grows inside `result`; if a later query fails, the partial text is dropped with it.
  JsonWriter w(result.json);
  w.begin_object();
  w.key("tracks");
  w.begin_array();
  std::unordered_set<int64_t> exported;
  exported.reserve(rows.size());
  // Only moves forward, so the merge is a single walk. With cue_track 3, 3, 5, 9 and rows 3, 3, 9,
  // the first row takes cues 0 and 1, the second finds 5 and takes none, and row 9 steps over 5
  // and takes cue 3.
  size_t next_cue = 0;
  for (ExportTrackRow& row : rows) {
    ExportTrack t;
    t.grid = read_stored_grid(row.beatgrid);
    t.rekordbox_id = std::to_string(row.id);
    exported.insert(row.id);
    t.title = std::move(row.title);
    t.artist = std::move(row.artist);
    t.album = std::move(row.album);
    t.remixer = std::move(row.remixer);
    t.label = std::move(row.label);
    t.genre = std::move(row.genre);
    t.year = row.year;
    t.duration_ms = row.duration_ms;
    t.sample_rate = row.sample_rate;
    t.bpm = row.bpm;
    t.key = std::move(row.musical_key);
    t.play_count = row.play_count;
    // A location needs both halves; a file without a volume key is written as null.
    if (row.volume_key && row.rel_path) {
      t.location = Location{std::move(*row.volume_key), std::move(*row.rel_path)};
    }
    // Cues of tracks that are not exported are passed over; a track's cues go to
    // its first row only, so later copies of a track with several file rows get none.
    while (next_cue < cues.size() && cue_track[next_cue] < row.id) ++next_cue;
    size_t end = next_cue;
    while (end < cues.size() && cue_track[end] == row.id) ++end;
    // Moving the cues out is fine because next_cue then passes them and they are not read again.
    t.cues.assign(std::make_move_iterator(cues.begin() + static_cast<ptrdiff_t>(next_cue)),
                  std::make_move_iterator(cues.begin() + static_cast<ptrdiff_t>(end)));
    next_cue = end;
    write_json(w, t);
  }
  w.end_array();
  // The tracks are written, so their elements are dropped before the crates are read. `exported`
  // is still needed.
  rows = {};
  cues = {};
  cue_track = {};

  std::vector<CrateRow> crates;
  VESKO_TRY(each_row(conn, kCrateSelect, [&](const Stmt& s) {
    RowReader r(s);
    CrateRow c;
    c.id = r.i64(0);
    c.parent_id = r.opt_i64(1);
    c.name = r.text(2);
    c.kind = r.text(3);
    // Leaving out a folder here leaves out everything below it, as its children are then never
    // reached.
    if (r.fits()) crates.push_back(std::move(c));
  }));

  std::unordered_map<int64_t, std::vector<int64_t>> entries;
  VESKO_TRY(each_row(conn, kEntrySelect, [&](const Stmt& s) {
    RowReader r(s);
    int64_t crate_id = r.i64(0);
    int64_t track_id = r.i64(1);
    // Rows arrive by rank within a crate, so appending keeps the crate's order.
    if (r.fits()) entries[crate_id].push_back(track_id);
  }));

  w.key("playlists");
  write_crate_tree(w, crates, entries, exported);
  w.end_object();
  return result;
}

}  // namespace vesko
