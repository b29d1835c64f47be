// The page's item list for `save_set_plan_items`: read, saved into a plan on a
// scratch library, and read back. A save is all or nothing, and what is read
// back is what was saved.
#include <cmath>

#include "fuzz_support.hpp"
#include "timeline/set_plans.hpp"

using namespace vesko;

namespace {

// Doubles as the page would see them again: the answer's JSON writes a
// non-finite value as null, so compare through the same reading.
bool same_value(double saved, double read) {
  if (!std::isfinite(saved)) return !std::isfinite(read);
  return saved == read;
}

// Items are read back joined to their track, so the library holds tracks 1..8
// and only items naming one of them come back.
constexpr int64_t kTracks = 8;

void add_tracks(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) fuzz::fault("lock", guard.error());
  auto r = guard->conn().exec(
      "WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < 8) "
      "INSERT INTO track(id, title, duration_ms, added_at, updated_at, updated_by) "
      "SELECT id, 'fuzz', 180000, 1, 1, 'import' FROM n WHERE NOT EXISTS (SELECT 1 FROM track)");
  if (!r.ok()) fuzz::fault("add tracks", r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchLibrary library(300);
  auto value = parse_json(fuzz::text_of(data, size));
  if (!value.ok()) return 0;
  auto items = read_set_plan_items_in(value.value());
  if (!items.ok()) return 0;
  auto db = library.next();
  add_tracks(*db);
  auto plan = create_set_plan(*db, "fuzz");
  if (!plan.ok()) fuzz::fault("create_set_plan", plan.error());
  auto before = set_plan_items(*db, plan.value());
  if (!before.ok()) fuzz::fault("set_plan_items", before.error());
  auto saved = save_set_plan_items(*db, plan.value(), items.value());
  if (db->poisoned()) fuzz::fault("save_set_plan_items", "left the database lock poisoned");
  auto after = set_plan_items(*db, plan.value());
  if (!after.ok()) fuzz::fault("set_plan_items", after.error());
  if (!saved.ok()) {
    if (after->size() != before->size())
      fuzz::fault("refused save changed the plan", saved.error());
    return 0;
  }
  size_t expected = 0;
  for (const SetPlanItemIn& in : items.value())
    if (in.track_id >= 1 && in.track_id <= kTracks) ++expected;
  if (after->size() != expected) fuzz::fault("saved items", "count differs");
  // Read back in start order; each saved item must be there once.
  std::vector<bool> matched(after->size(), false);
  for (const SetPlanItemIn& in : items.value()) {
    if (in.track_id < 1 || in.track_id > kTracks) continue;
    bool found = false;
    for (size_t i = 0; i < after->size() && !found; ++i) {
      const SetPlanItem& out = (*after)[i];
      if (matched[i] || out.track_id != in.track_id || out.deck != in.deck ||
          out.start_ms != in.start_ms || !same_value(in.gain_db, out.gain_db) ||
          !same_value(in.eq_low_db, out.eq_low_db) || !same_value(in.eq_mid_db, out.eq_mid_db) ||
          !same_value(in.eq_high_db, out.eq_high_db))
        continue;
      matched[i] = found = true;
    }
    if (!found) fuzz::fault("saved item does not read back", std::to_string(in.track_id));
  }
  return 0;
}
