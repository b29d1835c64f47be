// Smart-crate criteria: the first byte picks the road. Even: the rest is the
// page's JSON value for `create_smart_playlist`; it must store, read back to the
// same stored text, and list. Odd: the rest is a crate's stored `smart_query`
// text, read back and listed as `smart_playlist_tracks` would.
#include "smart_crates/smart_criteria.hpp"

#include "fuzz_support.hpp"
#include "smart_crates/smart_crates.hpp"

using namespace vesko;

namespace {

// Lists the crate with all three optional arguments left out. A listing that answers an error is
// accepted, since the criteria are arbitrary input; a poisoned lock or a total below the rows
// returned is a fault.
void list_crate(Db& db, int64_t crate_id) {
  auto page = smart_playlist_tracks(db, crate_id, std::nullopt, std::nullopt, std::nullopt);
  // Checked before the result is looked at, so a listing that failed and also left the lock
  // poisoned is still caught.
  if (db.poisoned()) fuzz::fault("smart_playlist_tracks", "left the database lock poisoned");
  if (page.ok() && page->total < static_cast<int64_t>(page->rows.size()))
    fuzz::fault("smart_playlist_tracks", "more rows than its total");
}

// Writes the text straight into the column, past `stored_criteria_text`, so the listing can meet
// text that function would not produce. The guard is released on return, before the caller lists
// the crate.
void store_text(Db& db, int64_t crate_id, std::string_view text) {
  auto guard = db.lock();
  if (!guard.ok()) fuzz::fault("lock", guard.error());
  auto s = guard->conn().prepare_uncached("UPDATE playlist SET smart_query = ?1 WHERE id = ?2");
  if (!s.ok()) fuzz::fault("update", s.error());
  s->bind(1, text).bind(2, crate_id);
  if (auto r = s->run(); !r.ok()) fuzz::fault("update", r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchLibrary library(300);
  if (size < 1) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  auto db = library.next();

  if ((data[0] & 1) == 0) {
    auto value = parse_json(rest);
    if (!value.ok()) return 0;
    auto criteria = read_smart_criteria(value.value());
    if (!criteria.ok()) return 0;
    const std::string stored = stored_criteria_text(criteria.value());
    auto back = parse_stored_criteria(stored);
    if (!back.ok()) fuzz::fault("stored criteria do not read back", stored + ": " + back.error());
    // Compares texts, not criteria: writing, reading and writing again must give the same bytes.
    if (stored_criteria_text(back.value()) != stored)
      fuzz::fault("stored criteria change on reading back", stored);
    auto crate = create_smart_playlist(*db, "fuzz", criteria.value());
    if (db->poisoned()) fuzz::fault("create_smart_playlist", "left the database lock poisoned");
    if (crate.ok()) list_crate(*db, crate.value());
    return 0;
  }

  // Text that does not parse is no fault here. Text that does may be written differently from
  // `rest`, but that first rewriting must then stay stable.
  auto parsed = parse_stored_criteria(rest);
  if (parsed.ok()) {
    const std::string stored = stored_criteria_text(parsed.value());
    auto again = parse_stored_criteria(stored);
    if (!again.ok() || stored_criteria_text(again.value()) != stored)
      fuzz::fault("stored criteria are not stable", stored);
  }
  // Default criteria serve only to get a row; its text is then overwritten, even when `rest` did
  // not parse.
  auto crate = create_smart_playlist(*db, "fuzz", SmartCriteria{});
  if (!crate.ok()) return 0;
  store_text(*db, crate.value(), rest);
  list_crate(*db, crate.value());
  return 0;
}
