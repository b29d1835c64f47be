// The track-list row shared by search, crate views, smart crates and similar
// tracks, and the keyset-paged list of such rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct TrackRow {
  int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> genre;
  std::optional<double> bpm;
  std::optional<std::string> key;
  int64_t duration_ms = 0;
  int64_t hot_cues = 0;
  std::string hash_state;
  std::optional<int64_t> energy;
};

// {"id","title","artist","genre","bpm","key","duration_ms","hot_cues","hash_state","energy"}
void write_json(JsonWriter& w, const TrackRow& row);

// The ten columns every TrackRow statement selects first, in this order, over
// "track t", "LEFT JOIN analysis a ON a.track_id=t.id" and
// "LEFT JOIN cue c ON c.track_id=t.id AND c.deleted_at IS NULL", "GROUP BY t.id".
inline constexpr std::string_view kTrackRowColumns =
    "t.id, t.title, t.artist, t.genre, a.bpm, a.musical_key, t.duration_ms,\n"
    "COALESCE(SUM(c.kind='hot'),0), t.hash_state, a.energy_rating";

// Reads columns 0..9 of the current row. Fails when a value's storage class
// doesn't fit its field, or a text is not valid UTF-8.
Result<TrackRow> map_track_row(const Stmt& s);
// Every row of a prepared query through map_track_row; the first stepping or
// reading failure is the answer.
Result<std::vector<TrackRow>> all_track_rows(Stmt& s);

struct TrackPage {
  std::vector<TrackRow> rows;
  int64_t total = 0;
  std::optional<std::string> next_title;
  std::optional<int64_t> next_id;
};

// {"rows","total","next_title","next_id"}
void write_json(JsonWriter& w, const TrackPage& page);

// --- Keyset paging: lists ordered by (COALESCE(title,''), id), both ascending,
// titles in binary collation.

// `limit` clamped to 1..1000; 200 when absent.
int64_t page_size_for(std::optional<int64_t> limit);

struct KeysetCursor {
  std::string title;
  int64_t id = 0;
};

// A cursor only when both halves are given; otherwise the first page.
std::optional<KeysetCursor> keyset_cursor(const std::optional<std::string>& after_title,
                                          std::optional<int64_t> after_id);

// "AND (COALESCE(t.title,'') > ?{k+1} OR (COALESCE(t.title,'') = ?{k+1} AND t.id > ?{k+2})) ",
// for a statement that has already bound `bound` values (k).
std::string keyset_cursor_clause(int bound);

// The next cursor from the last row when the page is full, else none.
void set_next_cursor(TrackPage& page, int64_t page_size);

// A track's place in keyset order: its title's storage class (numbers before
// texts before blobs, as the database orders values), its bytes, then its id.
struct TrackSortKey {
  int cls = 1;
  double number = 0;
  std::string bytes;
  int64_t id = 0;
};
// The key of column `col` (the title) and column 0 (the id) of the current row.
TrackSortKey track_sort_key(const Stmt& s, int col);
// The same without copying: `bytes` stays valid until the statement steps again.
struct TrackKeyRef {
  int cls = 1;
  double number = 0;
  std::string_view bytes;
  int64_t id = 0;
};
TrackKeyRef track_key_ref(const Stmt& s, int col);
// Three-way keyset comparison.
int compare_keys(const TrackSortKey& a, const TrackSortKey& b);

// Reads the rows of these tracks (already in keyset order) into `page.rows`,
// leaving out rows that can't be read; a stepping failure ends the rows quietly.
Result<void> read_page_rows(Connection& conn, const std::vector<int64_t>& ids, TrackPage& page);

// Pages a list in one pass. `candidates` is a prepared, bound statement whose
// rows are (track id, title; a null title sorts as the empty text), one per track of the whole
// list, in any order and without the cursor. Every candidate counts towards `total`; the page is
// the `page_size` candidates after the cursor in keyset order, read with `map_track_row`
// (unreadable rows are left out, a stepping failure ends the page quietly). A failure to step the
// candidates fails the call.
Result<TrackPage> page_track_list(Connection& conn, Stmt& candidates,
                                  const std::optional<KeysetCursor>& after, int64_t page_size);

}  // namespace vesko
