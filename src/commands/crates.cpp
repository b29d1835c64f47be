/*
 * Reads the crate tree and one crate's tracks out of the library, and marks crates deleted. The
 * tree is built under one database lock in three reads: the live crates in rank order, the entry
 * counts of all crates at once, then a separate count for each smart crate. Only after that are
 * the rows indexed by parent and turned into nested nodes from the roots down. Each public call
 * takes the lock itself, so none may be called while the caller holds it in a way the lock does
 * not allow.
 */
#include "commands/crates.hpp"

#include <map>
#include <unordered_map>

#include "commands/utf8.hpp"
#include "lib/record.hpp"
#include "smart_crates/smart_crates.hpp"

namespace vesko {

namespace {

// Children by parent (none for the roots), each list in the rows' rank order.
using ChildIndex = std::map<std::optional<int64_t>, std::vector<const CrateRow*>>;

std::vector<CrateNode> crate_children(const ChildIndex& index, std::optional<int64_t> parent,
                                      const std::unordered_map<int64_t, int64_t>& counts) {
  std::vector<CrateNode> out;
  // A parent that no row names, such as a list or an empty folder, has no entry here, which is
  // what ends each branch.
  auto it = index.find(parent);
  if (it == index.end()) return out;
  out.reserve(it->second.size());
  for (const CrateRow* row : it->second) {
    CrateNode node;
    node.id = row->id;
    node.name = row->name;
    node.kind = row->kind;
    auto c = counts.find(row->id);
    // The grouped count gives no row for a crate without live entries, so a missing id means 0.
    node.track_count = c == counts.end() ? 0 : c->second;
    // A cycle of parent links is never reached from a root, so this ends.
    node.children = crate_children(index, row->id, counts);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

constexpr auto kCrateNode = describe<CrateNode>(
    key("id", &CrateNode::id), key("name", &CrateNode::name), key("kind", &CrateNode::kind),
    key("children", &CrateNode::children), key("track_count", &CrateNode::track_count));

void write_json(JsonWriter& w, const CrateNode& n) {
  write_record(w, n, kCrateNode);
}

int64_t smart_crate_track_count(Connection& conn, const std::optional<std::string>& smart_query) {
  SmartCriteria criteria;
  if (smart_query) {
    auto parsed = parse_stored_criteria(*smart_query);
    if (parsed.ok()) criteria = std::move(parsed.value());
  }
  return count_smart_crate(conn, criteria);
}

Result<std::vector<CrateNode>> list_playlists(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  std::vector<CrateRow> crates;
  {
    auto s = conn.prepare(
        "SELECT id, parent_id, name, kind FROM playlist WHERE deleted_at IS NULL ORDER BY rank");
    if (!s.ok()) return std::move(s).take_error();
    for (;;) {
      auto row = s->step();
      // A step error ends the loop just as the last row does, and the rows read so far stand.
      if (!row.ok() || !row.value()) break;
      bool readable = s->column_type(0) == SQLITE_INTEGER &&
                      (s->is_null(1) || s->column_type(1) == SQLITE_INTEGER) &&
                      s->column_type(2) == SQLITE_TEXT && s->column_type(3) == SQLITE_TEXT;
      // A row skipped here also hides its descendants, since the tree is walked from the roots and
      // nothing leads to them any more.
      if (!readable) continue;
      CrateRow c{s->int64(0), s->opt_int64(1), s->text(2), s->text(3)};
      if (!valid_utf8(c.name) || !valid_utf8(c.kind)) continue;
      crates.push_back(std::move(c));
    }
  }

  std::unordered_map<int64_t, int64_t> counts;
  {
    auto s = conn.prepare(
        "SELECT playlist_id, COUNT(*) FROM playlist_item WHERE deleted_at IS NULL GROUP BY "
        "playlist_id");
    if (!s.ok()) return std::move(s).take_error();
    for (;;) {
      auto row = s->step();
      if (!row.ok() || !row.value()) break;
      if (s->column_type(0) != SQLITE_INTEGER || s->column_type(1) != SQLITE_INTEGER) continue;
      counts[s->int64(0)] = s->int64(1);
    }
  }

  // This runs after the grouped counts so that a smart crate's match count replaces any count of
  // stored entries.
  for (const CrateRow& c : crates) {
    if (c.kind != "smart") continue;
    std::optional<std::string> query;
    if (auto s = conn.prepare("SELECT smart_query FROM playlist WHERE id=?1"); s.ok()) {
      s->bind(1, c.id);
      auto row = s->step();
      if (row.ok() && row.value() && s->column_type(0) == SQLITE_TEXT) query = s->text(0);
      if (query && !valid_utf8(*query)) query.reset();
    }
    counts[c.id] = smart_crate_track_count(conn, query);
  }

  ChildIndex index;
  // The index holds pointers into `crates`, which must not grow or move from here on. Pushing in
  // query order keeps siblings ranked: rows A (root), B (under A), C (root) give none -> [A, C]
  // and A -> [B].
  for (const CrateRow& c : crates) index[c.parent_id].push_back(&c);
  return crate_children(index, std::nullopt, counts);
}

Result<std::vector<TrackRow>> playlist_tracks(Db& db, int64_t playlist_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  // The cue join repeats an entry once per live cue and the grouping folds it back: two hot cues
  // and one of another kind make three joined rows and a count of 2. Without cues the sum is null,
  // hence the COALESCE. Grouping by rank as well keeps a track listed at two ranks as two rows.
  auto s = guard->conn().prepare(
      "SELECT t.id, t.title, t.artist, t.genre, a.bpm, a.musical_key, t.duration_ms,\n"
      "COALESCE(SUM(c.kind='hot'),0), t.hash_state, a.energy_rating\n"
      "FROM playlist_item pi\n"
      "JOIN track t ON t.id = pi.track_id\n"
      "LEFT JOIN analysis a ON a.track_id = t.id\n"
      "LEFT JOIN cue c ON c.track_id = t.id AND c.deleted_at IS NULL\n"
      "WHERE pi.playlist_id = ?1 AND pi.deleted_at IS NULL AND t.deleted_at IS NULL\n"
      "GROUP BY t.id, pi.rank ORDER BY pi.rank");
  if (!s.ok()) return std::move(s).take_error();
  s->bind(1, playlist_id);
  return all_track_rows(*s);
}

Result<void> delete_playlist(Db& db, int64_t playlist_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  // An id that matches no row changes nothing and still succeeds. Child crates drop out of the
  // tree with their parent, because their link then leads to no live row.
  auto s = guard->conn().prepare("UPDATE playlist SET deleted_at = ?1 WHERE id = ?2");
  if (!s.ok()) return std::move(s).take_error();
  s->bind(1, now_ms()).bind(2, playlist_id);
  return s->run();
}

}  // namespace vesko
