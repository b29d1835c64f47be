/*
 * Writes a whole import payload into the library inside one transaction, so that a failure at any
 * row leaves nothing behind. A source row comes first, because the track and crate links carry its
 * id; then come all tracks with their volumes, files, analyses and cues, and last the crate trees.
 * The shared state carries the prepared statements, the running counts and two maps, one from
 * volume key and one from the payload's track id to row ids. Crate entries are resolved through
 * the track map, which is why tracks must go in before crates.
 */
#include "commands/import_collection.hpp"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "commands/order_text.hpp"
#include "lib/record.hpp"

namespace vesko {
namespace {

constexpr std::string_view kSourceInsert =
    "INSERT INTO import_source (kind, detail, imported_at) VALUES ('rekordbox', ?1, ?2)";
// A new volume takes its key as its label too; a known one keeps its label and only has
// `last_seen` moved. The conflict branch has to be an update, since with DO NOTHING a known volume
// would return no row and so no id.
constexpr std::string_view kVolumeUpsert =
    "INSERT INTO volume (fs_uuid, label, last_seen) VALUES (?1,?1,?2)\n"
    "ON CONFLICT(fs_uuid) DO UPDATE SET last_seen=excluded.last_seen\n"
    "RETURNING id";
// The track starts without a fingerprint and as 'pending', the state the library scan looks for
// when it decides what to hash. ?11 fills both timestamps.
constexpr std::string_view kTrackInsert =
    "INSERT INTO track\n"
    "(audio_hash, hash_state, duration_ms, sample_rate, channels, title, artist, album,\n"
    "remixer, label, genre, year, play_count, added_at, updated_at, updated_by)\n"
    "VALUES (NULL,'pending',?1,?2,2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?11,'import')\n"
    "RETURNING id";
// The file starts as 'missing' with zero size and time, as the import does not look at the disk;
// the scan sets its presence. A path already in the library is pointed at the new track and keeps
// its other columns.
constexpr std::string_view kFileUpsert =
    "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, state, first_seen, "
    "last_seen)\n"
    "VALUES (?1,?2,0,0,?3,'missing',?4,?4)\n"
    "ON CONFLICT(volume_id, rel_path) DO UPDATE SET track_id=excluded.track_id";
constexpr std::string_view kAnalysisInsert =
    "INSERT INTO analysis (track_id, bpm, musical_key, beatgrid, analyzer_ver, analyzed_at)\n"
    "VALUES (?1,?2,?3,?4,'rekordbox-import',?5)";
constexpr std::string_view kCueInsert =
    "INSERT INTO cue (track_id, kind, slot, position_ms, length_ms, color, label, updated_at, "
    "updated_by)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'import')";
constexpr std::string_view kTrackLinkInsert =
    "INSERT INTO import_link (source_id, entity, entity_id, foreign_id) VALUES (?1,'track',?2,?3)\n"
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kCrateInsert =
    "INSERT INTO playlist (parent_id, name, kind, rank, updated_at, updated_by)\n"
    "VALUES (?1,?2,?3,?4,?5,'import') RETURNING id";
constexpr std::string_view kCrateLinkInsert =
    "INSERT INTO import_link (source_id, entity, entity_id, foreign_id) VALUES "
    "(?1,'playlist',?2,?3)\n"
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kEntryInsert =
    "INSERT INTO playlist_item (playlist_id, track_id, rank, added_at, updated_by)\n"
    "VALUES (?1,?2,?3,?4,'import')";

// The import's statements, borrowed from the connection's cache for the whole
// call so that each row costs a bind and a step, not a cache lookup.
struct Statements {
  Stmt volume, track, file, analysis, cue, track_link, crate, crate_link, entry;

  // On a failure the statements already taken stay in the struct and go when it is destroyed.
  Result<void> prepare(Connection& conn) {
    std::pair<Stmt*, std::string_view> all[] = {
        {&volume, kVolumeUpsert}, {&track, kTrackInsert},
        {&file, kFileUpsert},     {&analysis, kAnalysisInsert},
        {&cue, kCueInsert},       {&track_link, kTrackLinkInsert},
        {&crate, kCrateInsert},   {&crate_link, kCrateLinkInsert},
        {&entry, kEntryInsert}};
    for (auto& [stmt, sql] : all) {
      auto r = conn.prepare(sql);
      if (!r.ok()) return std::move(r).take_error();
      *stmt = std::move(r.value());
    }
    return ok();
  }
};

// Runs a statement that answers one row with the new or existing row id. The
// reset's outcome counts too: a write behind RETURNING (the full-text trigger)
// may fail only there, and the database has then ended the transaction.
Result<int64_t> returning_id(Stmt& s) {
  auto r = s.step();
  if (!r.ok()) {
    s.reset();
    return std::move(r).take_error();
  }
  if (!r.value()) {
    VESKO_TRY(s.finish());
    return Err("statement returned no row");
  }
  int64_t id = s.int64(0);
  VESKO_TRY(s.finish());
  return id;
}

// Leaves the statement reset on both paths, so the next row can bind and run it again. A fault
// reported only by the final reset still fails the row.
Result<void> run_once(Stmt& s) {
  auto r = s.run();
  if (!r.ok()) {
    s.reset();
    return r;
  }
  return s.finish();
}

struct ImportState {
  Statements st;
  int64_t now = 0;
  int64_t source_id = 0;
  // Row ids already known in this import: `volumes` by volume key, `tracks` by the payload's own
  // track id.
  std::unordered_map<std::string, int64_t> volumes;
  std::unordered_map<std::string, int64_t> tracks;
  ImportSummary summary;
};

Result<void> import_track(ImportState& s, const ParsedTrack& t) {
  int64_t volume_id = 0;
  if (t.location) {
    // The volume is written once per distinct key; later tracks on it take the id from the map.
    auto found = s.volumes.find(t.location->volume_key);
    if (found != s.volumes.end()) {
      volume_id = found->second;
    } else {
      s.st.volume.bind(1, t.location->volume_key).bind(2, s.now);
      auto id = returning_id(s.st.volume);
      if (!id.ok()) return std::move(id).take_error();
      volume_id = id.value();
      s.volumes.emplace(t.location->volume_key, volume_id);
    }
  }

  Stmt& ti = s.st.track;
  ti.bind(1, t.duration_ms)
      .bind(2, t.sample_rate)
      .bind(3, t.title)
      .bind(4, t.artist)
      .bind(5, t.album)
      .bind(6, t.remixer)
      .bind(7, t.label)
      .bind(8, t.genre)
      .bind(9, t.year)
      .bind(10, t.play_count)
      .bind(11, s.now);
  auto new_id = returning_id(ti);
  if (!new_id.ok()) return std::move(new_id).take_error();
  const int64_t track_id = new_id.value();
  // When two payload tracks share an id, both rows are inserted but the later one takes the map
  // slot, so crate entries naming that id all point to the later track.
  s.tracks.insert_or_assign(t.rekordbox_id, track_id);

  if (t.location) {
    Stmt& f = s.st.file;
    f.bind(1, volume_id).bind(2, t.location->rel_path).bind(3, track_id).bind(4, s.now);
    VESKO_TRY(run_once(f));
  }

  // The row is written even when tempo, key and grid are all absent. The scan asks for and stores
  // its results by updating an existing analysis row, so a track without one would never get them.
  Stmt& a = s.st.analysis;
  a.bind(1, track_id).bind(2, t.bpm).bind(3, t.key);
  // An empty grid is stored as null, not as the text of an empty list.
  if (t.grid.empty()) {
    a.bind_null(4);
  } else {
    a.bind(4, grid_list_text(t.grid));
  }
  a.bind(5, s.now);
  VESKO_TRY(run_once(a));

  for (const Cue& c : t.cues) {
    Stmt& ci = s.st.cue;
    ci.bind(1, track_id)
        .bind(2, c.kind)
        .bind(3, c.slot)
        .bind(4, c.position_ms)
        .bind(5, c.length_ms)
        .bind(6, c.color)
        .bind(7, c.label)
        .bind(8, s.now);
    VESKO_TRY(run_once(ci));
    ++s.summary.cues;
  }

  Stmt& link = s.st.track_link;
  link.bind(1, s.source_id).bind(2, track_id).bind(3, t.rekordbox_id);
  return run_once(link);
}

// One node and everything below it. `depth` guards callers that build a tree in
// memory deeper than the payload reader allows.
Result<void> import_playlist_tree(ImportState& s, const PlaylistNode& node,
                                  std::optional<int64_t> parent, uint64_t position, int depth) {
  // Top-level nodes come in at depth 1, so level 256 is still written and 257 fails, which undoes
  // the whole import.
  if (depth > kMaxCrateDepth) return Err(kCrateTreeTooDeep);
  Stmt& ci = s.st.crate;
  // The rank text is made from the position among siblings, and the tree query sorts by it. The
  // parent is null for a top-level node.
  ci.bind(1, parent).bind(2, node.name).bind(3, node.kind).bind(4, order_text(position));
  ci.bind(5, s.now);
  auto new_id = returning_id(ci);
  if (!new_id.ok()) return std::move(new_id).take_error();
  const int64_t crate_id = new_id.value();
  ++s.summary.playlists;

  Stmt& link = s.st.crate_link;
  // Crate nodes carry no id of their own, so the name serves as the foreign id.
  link.bind(1, s.source_id).bind(2, crate_id).bind(3, node.name);
  VESKO_TRY(run_once(link));

  // Only a folder's children are followed, and its own track list is ignored. Any other kind is
  // written as a list of entries and its children are ignored.
  if (node.kind == "folder") {
    uint64_t p = 0;
    for (const PlaylistNode& child : node.children) {
      VESKO_TRY(import_playlist_tree(s, child, crate_id, p++, depth + 1));
    }
    return ok();
  }
  uint64_t j = 0;
  for (const PlaylistTrackRef& ref : node.tracks) {
    const uint64_t index = j++;  // a skipped entry still uses up its rank
    auto found = s.tracks.find(ref.rekordbox_id);
    // An entry naming a track that the payload did not include is passed over without an error.
    // With entries A, unknown, C, the stored ranks are those of 0 and 2, and `items` grows by 2.
    if (found == s.tracks.end()) continue;
    Stmt& e = s.st.entry;
    e.bind(1, crate_id).bind(2, found->second).bind(3, order_text(index)).bind(4, s.now);
    VESKO_TRY(run_once(e));
    ++s.summary.items;
  }
  return ok();
}

// Missing product fields show as question marks: source "xml" with neither gives "xml (? ?)".
std::string detail_text(const ImportPayload& p) {
  std::string d = p.source;
  d += " (";
  d += p.product_name ? *p.product_name : "?";
  d += ' ';
  d += p.product_version ? *p.product_version : "?";
  d += ')';
  return d;
}

Result<void> run_import(Connection& conn, const ImportPayload& payload, ImportState& s) {
  {
    auto src = conn.prepare(kSourceInsert);
    if (!src.ok()) return std::move(src).take_error();
    src->bind(1, detail_text(payload)).bind(2, s.now);
    VESKO_TRY(src->run());
  }
  // This must be read before any further insert on the connection, as each one replaces the last
  // row id.
  s.source_id = conn.last_insert_rowid();
  VESKO_TRY(s.st.prepare(conn));
  for (const ParsedTrack& t : payload.tracks) VESKO_TRY(import_track(s, t));
  uint64_t p = 0;
  for (const PlaylistNode& node : payload.playlists) {
    VESKO_TRY(import_playlist_tree(s, node, std::nullopt, p++, 1));
  }
  // Any failed track has already returned by now, so the payload size equals the number of rows
  // inserted.
  s.summary.tracks = payload.tracks.size();
  return ok();
}

// Rolls the open transaction back unless it was committed; a transaction the
// database already ended itself needs no rollback.
class RollbackUnlessDone {
 public:
  explicit RollbackUnlessDone(Connection& conn) : conn_(conn) {}
  ~RollbackUnlessDone() {
    if (done_) return;
    // Autocommit reads 0 only while a transaction is open; a ROLLBACK outside one would be an
    // error.
    if (sqlite3_get_autocommit(conn_.raw()) == 0) (void)conn_.exec("ROLLBACK");
    give_back_log_space(conn_);
  }
  void done() { done_ = true; }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace

constexpr auto kImportSummary = describe<ImportSummary>(
    key("tracks", &ImportSummary::tracks), key("cues", &ImportSummary::cues),
    key("playlists", &ImportSummary::playlists), key("items", &ImportSummary::items));

void write_json(JsonWriter& w, const ImportSummary& s) {
  write_record(w, s, kImportSummary);
}

Result<ImportSummary> import_collection(Db& db, const ImportPayload& payload) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  VESKO_TRY(conn.exec("BEGIN DEFERRED"));
  // Created only once BEGIN has succeeded, and after the lock guard, so on every exit the rollback
  // runs while the lock is still held. It also outlives the block below, so the statements are
  // gone before it acts.
  RollbackUnlessDone rollback(conn);
  ImportSummary summary;
  {
    ImportState s;
    s.now = now_ms();
    // The statements go back to the cache before the transaction ends.
    VESKO_TRY(run_import(conn, payload, s));
    summary = s.summary;
  }
  // If the commit fails, `done` is not reached and the destructor rolls back whatever is still
  // open.
  VESKO_TRY(conn.exec("COMMIT"));
  rollback.done();
  return summary;
}

}  // namespace vesko
