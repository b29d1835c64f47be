#include "commands/track_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesko {

namespace {

// One live track's key: its title's bytes live in the snapshot's arena. The
// first eight bytes, big-endian, decide most comparisons without memcmp.
struct Entry {
  int64_t id;
  double number;  // for a numeric title (class 0)
  uint64_t head;
  size_t offset, size;
  size_t scan;  // its place in the scan, which reads the table in id order
  int cls;
};

struct Snapshot {
  bool built = false;
  int64_t changes = 0;                              // sqlite3_total_changes64 when it was read
  int64_t data_version = 0;                         // PRAGMA data_version when it was read
  std::string arena;                                // every title's bytes
  std::vector<Entry> sorted;                        // live tracks in keyset order
  std::vector<std::pair<int64_t, uint32_t>> by_id;  // (id, place in `sorted`), by id
  // The same as a table indexed by id - first_id, when the ids are dense enough.
  static constexpr uint32_t kNone = UINT32_MAX;
  int64_t first_id = 0;
  std::vector<uint32_t> dense;

  // The place of a live track in `sorted`, or kNone.
  uint32_t place_of(int64_t id) const {
    if (!dense.empty()) {
      if (id < first_id) return kNone;
      const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(first_id);
      return at < dense.size() ? dense[static_cast<size_t>(at)] : kNone;
    }
    auto it = std::lower_bound(
        by_id.begin(), by_id.end(), id,
        [](const std::pair<int64_t, uint32_t>& e, int64_t v) { return e.first < v; });
    return it != by_id.end() && it->first == id ? it->second : kNone;
  }

  std::string_view bytes(const Entry& e) const {
    return std::string_view(arena.data() + e.offset, e.size);
  }
  TrackSortKey key(const Entry& e) const {
    return TrackSortKey{e.cls, e.number, std::string(bytes(e)), e.id};
  }
};

uint64_t head_of(std::string_view b) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) {
    h = (h << 8) | (i < b.size() ? static_cast<unsigned char>(b[i]) : 0);
  }
  return h;
}

// Keyset order of two entries, as compare_keys orders their keys.
bool entry_less(const Snapshot& s, const Entry& a, const Entry& b) {
  if (a.cls != b.cls) return a.cls < b.cls;
  if (a.cls == 0) {
    if (a.number != b.number) return a.number < b.number;
  } else {
    if (a.head != b.head) return a.head < b.head;
    std::string_view x = s.bytes(a), y = s.bytes(b);
    if (x != y) return x < y;  // bytes compared as unsigned, then length
  }
  return a.id < b.id;
}

// Snapshots by connection. Each one is freed by SQLite when its connection
// closes, through the destructor of a function registered on it, so a later
// connection at the same address never sees a stale one.
// Never destroyed: a pooled task may still close the last connection as the
// process ends, after static objects are gone.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_map<sqlite3*, Snapshot*>& registry() {
  static auto* map = new std::unordered_map<sqlite3*, Snapshot*>;
  return *map;
}

void owner_function(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_null(ctx);
}

void destroy_snapshot(void* p) {
  auto* snap = static_cast<Snapshot*>(p);
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    for (auto it = registry().begin(); it != registry().end(); ++it) {
      if (it->second == snap) {
        registry().erase(it);
        break;
      }
    }
  }
  delete snap;
}

Snapshot* snapshot_for(sqlite3* db) {
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(db);
    if (it != registry().end()) return it->second;
  }
  auto* snap = new Snapshot;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry()[db] = snap;
  }
  // On failure SQLite has already called the destructor.
  if (sqlite3_create_function_v2(db, "vesko_track_keys_owner", 0, SQLITE_UTF8, snap, owner_function,
                                 nullptr, nullptr, destroy_snapshot) != SQLITE_OK) {
    return nullptr;
  }
  return snap;
}

Result<int64_t> data_version(Connection& conn) {
  auto s = conn.prepare("PRAGMA data_version");
  if (!s.ok()) return std::move(s).take_error();
  auto row = s->step();
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return Err("PRAGMA data_version returned no rows");
  return s->int64(0);
}

Result<void> rebuild(Connection& conn, Snapshot& snap, int64_t changes, int64_t version) {
  snap.built = false;
  snap.arena.clear();
  snap.sorted.clear();
  snap.by_id.clear();
  snap.dense.clear();
  auto s = conn.prepare("SELECT id, title FROM track NOT INDEXED WHERE deleted_at IS NULL");
  if (!s.ok()) return std::move(s).take_error();
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!row.value()) break;
    TrackKeyRef k = track_key_ref(*s, 1);
    Entry e{k.id, k.number, head_of(k.bytes), snap.arena.size(), k.bytes.size(), snap.sorted.size(),
            k.cls};
    snap.arena += k.bytes;
    snap.sorted.push_back(e);
  }
  std::sort(snap.sorted.begin(), snap.sorted.end(),
            [&](const Entry& a, const Entry& b) { return entry_less(snap, a, b); });
  snap.by_id.resize(snap.sorted.size());
  for (size_t i = 0; i < snap.sorted.size(); ++i) {
    snap.by_id[snap.sorted[i].scan] = {snap.sorted[i].id, static_cast<uint32_t>(i)};
  }
  if (!std::is_sorted(snap.by_id.begin(), snap.by_id.end())) {
    std::sort(snap.by_id.begin(), snap.by_id.end());
  }
  if (!snap.by_id.empty()) {
    const int64_t lo = snap.by_id.front().first, hi = snap.by_id.back().first;
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span < 4 * static_cast<uint64_t>(snap.by_id.size()) + 1024) {
      snap.first_id = lo;
      snap.dense.assign(static_cast<size_t>(span) + 1, Snapshot::kNone);
      for (const auto& [id, place] : snap.by_id) snap.dense[static_cast<size_t>(id - lo)] = place;
    }
  }
  snap.changes = changes;
  snap.data_version = version;
  snap.built = true;
  return ok();
}

}  // namespace

std::optional<Result<TrackPage>> page_live_tracks(Connection& conn, Stmt* ids,
                                                  const std::optional<KeysetCursor>& after,
                                                  int64_t page_size) {
  sqlite3* db = conn.raw();
  // Inside a transaction a rollback could take back what the copy has seen.
  if (!sqlite3_get_autocommit(db)) return std::nullopt;
  Snapshot* snap = snapshot_for(db);
  if (!snap) return std::nullopt;

  const int64_t changes = sqlite3_total_changes64(db);
  auto version = data_version(conn);
  if (!version.ok()) return Result<TrackPage>(std::move(version).take_error());
  if (!snap->built || snap->changes != changes || snap->data_version != version.value()) {
    auto built = rebuild(conn, *snap, changes, version.value());
    if (!built.ok()) return Result<TrackPage>(std::move(built).take_error());
  }

  const auto& sorted = snap->sorted;
  size_t first = 0;  // the first place after the cursor
  if (after) {
    const TrackSortKey cursor{1, 0, after->title, after->id};
    auto at = std::upper_bound(
        sorted.begin(), sorted.end(), cursor,
        [&](const TrackSortKey& c, const Entry& e) { return compare_keys(c, snap->key(e)) < 0; });
    first = static_cast<size_t>(at - sorted.begin());
  }
  const size_t want = static_cast<size_t>(page_size);

  TrackPage page;
  std::vector<uint32_t> places;
  if (!ids) {
    page.total = static_cast<int64_t>(sorted.size());
    for (size_t i = first; i < sorted.size() && places.size() < want; ++i) {
      places.push_back(static_cast<uint32_t>(i));
    }
  } else {
    // The page_size smallest places at or after `first`, the largest on top.
    std::priority_queue<uint32_t> best;
    for (;;) {
      auto row = ids->step();
      if (!row.ok()) return Result<TrackPage>(std::move(row).take_error());
      if (!row.value()) break;
      const uint32_t place = snap->place_of(ids->int64(0));
      if (place == Snapshot::kNone) continue;
      ++page.total;
      if (place < first) continue;
      if (best.size() == want) {
        if (place >= best.top()) continue;
        best.pop();
      }
      best.push(place);
    }
    places.resize(best.size());
    for (size_t i = places.size(); i-- > 0; best.pop()) places[i] = best.top();
  }

  std::vector<int64_t> page_ids;
  page_ids.reserve(places.size());
  for (uint32_t p : places) page_ids.push_back(sorted[p].id);
  auto read = read_page_rows(conn, page_ids, page);
  if (!read.ok()) return Result<TrackPage>(std::move(read).take_error());
  set_next_cursor(page, page_size);
  return Result<TrackPage>(std::move(page));
}

}  // namespace vesko
