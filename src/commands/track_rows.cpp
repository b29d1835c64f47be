/*
 * Reads track-list rows from SQLite statements and builds pages of them in keyset order. Paging
 * takes two steps: page_track_list first scans light (id, title) candidates and keeps only the
 * smallest keys after the cursor, then read_page_rows fetches the full rows for those ids. Each
 * fetched row goes through map_track_row, which checks storage classes and UTF-8 before filling a
 * TrackRow. Both the key ordering here and the ORDER BY of the row query must agree, since the
 * next cursor is taken from the last fetched row.
 */
#include "commands/track_rows.hpp"

#include <algorithm>
#include <cstring>
#include <queue>

#include "commands/utf8.hpp"
#include "lib/record.hpp"

namespace vesko {

namespace {

// Names follow the order in which map_track_row reads the columns. `col` must be 0..9, as it
// indexes the array unchecked.
std::string column_name(int col) {
  static constexpr const char* kNames[] = {"id",         "title", "artist",      "genre",
                                           "bpm",        "key",   "duration_ms", "hot_cues",
                                           "hash_state", "energy"};
  return kNames[col];
}

// The type names are indexed by SQLite's own type codes, 1 (INTEGER) to 5 (NULL).
Err bad_column(int col, const Stmt& s) {
  static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  int t = s.column_type(col);
  return Err("invalid column type " + std::string(t >= 1 && t <= 5 ? kTypes[t] : "?") +
             " at index: " + std::to_string(col) + ", name: " + column_name(col));
}

// The type is tested first because SQLite would otherwise convert silently, turning NULL or a
// non-numeric text into 0.
Result<int64_t> need_int(const Stmt& s, int col) {
  if (s.column_type(col) != SQLITE_INTEGER) return bad_column(col, s);
  return s.int64(col);
}

// NULL gives an empty optional, while a zero-length text gives an optional holding "", so the two
// stay distinct.
Result<std::optional<std::string>> opt_text(const Stmt& s, int col) {
  int t = s.column_type(col);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return bad_column(col, s);
  const unsigned char* p = sqlite3_column_text(s.raw(), col);
  // Asked for after sqlite3_column_text, so the count is of the UTF-8 form that `p` points to.
  size_t n = static_cast<size_t>(sqlite3_column_bytes(s.raw(), col));
  if (n > 0 && !valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n))) {
    return Err("invalid UTF-8 text at index: " + std::to_string(col) +
               ", name: " + column_name(col));
  }
  return std::optional<std::string>(n ? std::string(reinterpret_cast<const char*>(p), n)
                                      : std::string());
}

// Integers and reals share a rank so that 2 and 2.5 compare by value.
int storage_rank(int type) {
  switch (type) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 0;
    case SQLITE_BLOB:
      return 2;
    default:
      return 1;  // TEXT, and NULL, which sorts as the empty text
  }
}

// memcmp compares bytes as unsigned, like SQLite's binary collation. When one is a prefix of the
// other the shorter goes first: "ab" before "abc".
int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The title of the current row as a key without copying its bytes.
struct KeyView {
  int cls;
  double number;
  std::string_view bytes;
  int64_t id;
};

// Column 0 must be the id. The view's bytes belong to the statement and last only until its next
// step. A null title keeps empty bytes in class 1, so it ties with an empty text and the id
// decides.
KeyView key_view(sqlite3_stmt* raw, int col) {
  int type = sqlite3_column_type(raw, col);
  KeyView k{storage_rank(type), 0, {}, sqlite3_column_int64(raw, 0)};
  if (k.cls == 0) {
    k.number = sqlite3_column_double(raw, col);
  } else if (type != SQLITE_NULL) {
    const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(raw, col)
                                        : static_cast<const void*>(sqlite3_column_text(raw, col));
    int n = sqlite3_column_bytes(raw, col);
    if (p && n > 0) k.bytes = std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  return k;
}

// Class first, then number or bytes, then id. For example, title "B" with id 7 against a key "B"
// with id 5 ties on the first two and gives 1, so that track comes after the key.
int compare(const KeyView& a, const TrackSortKey& k) {
  if (a.cls != k.cls) return a.cls < k.cls ? -1 : 1;
  if (a.cls == 0) {
    if (a.number != k.number) return a.number < k.number ? -1 : 1;
  } else if (int c = compare_bytes(a.bytes, k.bytes); c != 0) {
    return c;
  }
  return a.id < k.id ? -1 : (a.id > k.id ? 1 : 0);
}

struct KeyLess {
  bool operator()(const TrackSortKey& a, const TrackSortKey& b) const {
    return compare_keys(a, b) < 0;
  }
};

// The ids arrive as one JSON array, so a single parameter serves any page length. IN doesn't keep
// the array's order, hence the ORDER BY. The left joins keep tracks without analysis or cues; SUM
// over no cues is NULL, which COALESCE turns into 0.
constexpr const char* kRowsByIds =
    "SELECT t.id, t.title, t.artist, t.genre, a.bpm, a.musical_key, t.duration_ms,\n"
    "COALESCE(SUM(c.kind='hot'),0), t.hash_state, a.energy_rating\n"
    "FROM track t\n"
    "LEFT JOIN analysis a ON a.track_id=t.id\n"
    "LEFT JOIN cue c ON c.track_id=t.id AND c.deleted_at IS NULL\n"
    "WHERE t.id IN (SELECT value FROM json_each(?1))\n"
    "GROUP BY t.id\n"
    "ORDER BY COALESCE(t.title,''), t.id";

}  // namespace

constexpr auto kTrackRow = describe<TrackRow>(
    key("id", &TrackRow::id), key("title", &TrackRow::title), key("artist", &TrackRow::artist),
    key("genre", &TrackRow::genre), key("bpm", &TrackRow::bpm), key("key", &TrackRow::key),
    key("duration_ms", &TrackRow::duration_ms), key("hot_cues", &TrackRow::hot_cues),
    key("hash_state", &TrackRow::hash_state), key("energy", &TrackRow::energy));

void write_json(JsonWriter& w, const TrackRow& r) {
  write_record(w, r, kTrackRow);
}

constexpr auto kTrackPage = describe<TrackPage>(
    key("rows", &TrackPage::rows), key("total", &TrackPage::total),
    key("next_title", &TrackPage::next_title), key("next_id", &TrackPage::next_id));

void write_json(JsonWriter& w, const TrackPage& p) {
  write_record(w, p, kTrackPage);
}

Result<TrackRow> map_track_row(const Stmt& s) {
  TrackRow r;
  auto id = need_int(s, 0);
  if (!id.ok()) return std::move(id).take_error();
  r.id = id.value();
  std::optional<std::string>* texts[] = {&r.title, &r.artist, &r.genre};
  for (int col = 1; col <= 3; ++col) {
    auto t = opt_text(s, col);
    if (!t.ok()) return std::move(t).take_error();
    *texts[col - 1] = std::move(t.value());
  }
  // A whole-number tempo may be stored as INTEGER, so both numeric classes are accepted here.
  switch (s.column_type(4)) {
    case SQLITE_NULL:
      break;
    case SQLITE_FLOAT:
      r.bpm = s.f64(4);
      break;
    case SQLITE_INTEGER:
      r.bpm = static_cast<double>(s.int64(4));
      break;
    default:
      return bad_column(4, s);
  }
  auto key = opt_text(s, 5);
  if (!key.ok()) return std::move(key).take_error();
  r.key = std::move(key.value());
  auto duration = need_int(s, 6);
  if (!duration.ok()) return std::move(duration).take_error();
  r.duration_ms = duration.value();
  auto hot = need_int(s, 7);
  if (!hot.ok()) return std::move(hot).take_error();
  r.hot_cues = hot.value();
  // hash_state isn't optional: NULL is refused here, which also guarantees that `state` holds a
  // value when it is dereferenced below.
  if (s.column_type(8) != SQLITE_TEXT) return bad_column(8, s);
  auto state = opt_text(s, 8);
  if (!state.ok()) return std::move(state).take_error();
  r.hash_state = std::move(*state.value());
  // Unlike bpm, a REAL is refused rather than rounded.
  switch (s.column_type(9)) {
    case SQLITE_NULL:
      break;
    case SQLITE_INTEGER:
      r.energy = s.int64(9);
      break;
    default:
      return bad_column(9, s);
  }
  return r;
}

Result<std::vector<TrackRow>> all_track_rows(Stmt& s) {
  std::vector<TrackRow> rows;
  for (;;) {
    auto stepped = s.step();
    if (!stepped.ok()) return std::move(stepped).take_error();
    if (!stepped.value()) break;
    auto row = map_track_row(s);
    if (!row.ok()) return std::move(row).take_error();
    rows.push_back(std::move(row.value()));
  }
  return rows;
}

TrackSortKey track_sort_key(const Stmt& s, int col) {
  KeyView v = key_view(s.raw(), col);
  return TrackSortKey{v.cls, v.number, std::string(v.bytes), v.id};
}

TrackKeyRef track_key_ref(const Stmt& s, int col) {
  KeyView v = key_view(s.raw(), col);
  return TrackKeyRef{v.cls, v.number, v.bytes, v.id};
}

// Borrows the bytes of `a` for the length of the call, so owned keys and row views share one
// ordering.
int compare_keys(const TrackSortKey& a, const TrackSortKey& b) {
  return compare(KeyView{a.cls, a.number, a.bytes, a.id}, b);
}

// Ids 3 and 17 become the text [3,17]. Rows are appended to `page.rows`, and `total` is left to
// the caller.
Result<void> read_page_rows(Connection& conn, const std::vector<int64_t>& ids, TrackPage& page) {
  if (ids.empty()) return ok();
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(ids[i]);
  }
  list += ']';
  auto rows = conn.prepare(kRowsByIds);
  if (!rows.ok()) return std::move(rows).take_error();
  rows->bind(1, list);
  page.rows.reserve(ids.size());
  for (;;) {
    auto stepped = rows->step();
    if (!stepped.ok() || !stepped.value()) break;
    auto row = map_track_row(*rows);
    if (row.ok()) page.rows.push_back(std::move(row.value()));
  }
  return ok();
}

// A limit of 0 or below gives 1 and 5000 gives 1000, so the result can be used as a page size
// without further checks.
int64_t page_size_for(std::optional<int64_t> limit) {
  if (!limit) return 200;
  return std::clamp<int64_t>(*limit, 1, 1000);
}

std::optional<KeysetCursor> keyset_cursor(const std::optional<std::string>& after_title,
                                          std::optional<int64_t> after_id) {
  if (!after_title || !after_id) return std::nullopt;
  return KeysetCursor{*after_title, *after_id};
}

// With 3 values bound, the title is ?4 and the id ?5. Numbered parameters let the title appear
// twice yet be bound once.
std::string keyset_cursor_clause(int bound) {
  std::string t = "?" + std::to_string(bound + 1);
  std::string i = "?" + std::to_string(bound + 2);
  return "AND (COALESCE(t.title,'') > " + t + " OR (COALESCE(t.title,'') = " + t + " AND t.id > " +
         i + ")) ";
}

// A full page gets a cursor even if nothing follows it; the next page is then empty and ends the
// list. A null title becomes "", the value it is sorted by.
void set_next_cursor(TrackPage& page, int64_t page_size) {
  if (!page.rows.empty() && static_cast<int64_t>(page.rows.size()) == page_size) {
    const TrackRow& last = page.rows.back();
    page.next_title = last.title.value_or("");
    page.next_id = last.id;
  } else {
    page.next_title.reset();
    page.next_id.reset();
  }
}

// Memory stays bounded by `page_size`, which must be at least 1 because the full queue's top is
// read. With size 2 and titles D, A, C, B, the queue holds D and A, C replaces D, B replaces C,
// and the page is A, B with a total of 4.
Result<TrackPage> page_track_list(Connection& conn, Stmt& candidates,
                                  const std::optional<KeysetCursor>& after, int64_t page_size) {
  std::optional<TrackSortKey> cursor;
  // The cursor is always in the text class, so numeric titles sort before it and blob titles after
  // it.
  if (after) cursor = TrackSortKey{1, 0, after->title, after->id};

  // The page_size smallest keys after the cursor; the largest of them on top.
  std::priority_queue<TrackSortKey, std::vector<TrackSortKey>, KeyLess> best;
  const size_t want = static_cast<size_t>(page_size);
  TrackPage page;
  for (;;) {
    auto stepped = candidates.step();
    if (!stepped.ok()) return std::move(stepped).take_error();
    if (!stepped.value()) break;
    // Counted before the cursor test, so the total doesn't shrink on later pages.
    ++page.total;
    KeyView k = key_view(candidates.raw(), 1);
    // Equality is skipped too, or the previous page's last row would appear again.
    if (cursor && compare(k, *cursor) <= 0) continue;
    if (best.size() == want) {
      if (compare(k, best.top()) >= 0) continue;
      best.pop();
    }
    // The bytes are copied only for keys that are kept, and before the next step invalidates the
    // view.
    best.push(TrackSortKey{k.cls, k.number, std::string(k.bytes), k.id});
  }

  std::vector<int64_t> ids(best.size());
  // The queue gives up its largest key first, so the ids are filled from the back to come out
  // ascending.
  for (size_t i = ids.size(); i-- > 0; best.pop()) ids[i] = best.top().id;
  VESKO_TRY(read_page_rows(conn, ids, page));
  set_next_cursor(page, page_size);
  return page;
}

}  // namespace vesko
