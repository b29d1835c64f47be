// Set plans: named running orders of library tracks on one shared two-deck
// timeline, with planned gain and EQ per item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct SetPlanSummary {
  int64_t id = 0;
  std::string name;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t item_count = 0;  // live items
};
// {"id","name","createdAt","updatedAt","itemCount"}
void write_json(JsonWriter& w, const SetPlanSummary& plan);

struct SetPlanItem {
  int64_t id = 0;
  int64_t track_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<double> bpm;
  std::optional<std::string> key;
  int64_t duration_ms = 0;
  int64_t deck = 0;
  int64_t start_ms = 0;
  double gain_db = 0;
  double eq_low_db = 0;
  double eq_mid_db = 0;
  double eq_high_db = 0;
};
// {"id","trackId","title","artist","bpm","key","durationMs","deck","startMs",
//  "gainDb","eqLowDb","eqMidDb","eqHighDb"}
void write_json(JsonWriter& w, const SetPlanItem& item);

// One item as the page sends it to be saved.
struct SetPlanItemIn {
  int64_t track_id = 0;
  int64_t deck = 0;
  int64_t start_ms = 0;
  double gain_db = 0;
  double eq_low_db = 0;
  double eq_mid_db = 0;
  double eq_high_db = 0;
};

// An object with all seven keys (others ignored, a repeated one refused), or an
// array of the seven values in field order. The reason texts are the JSON
// readers' ("missing field `eqHighDb`", "invalid type: floating point `2.5`,
// expected i64", "invalid length 3, expected struct SetPlanItemIn with 7 elements").
Result<SetPlanItemIn> read_set_plan_item_in(const JValue& v);
Result<std::vector<SetPlanItemIn>> read_set_plan_items_in(const JValue& v);

// The live items of a plan in start order, `columns` selected from the item i,
// its track t and the track's analysis a; the plan is bound.
Result<Stmt> prepare_live_items(Connection& conn, std::string_view columns, int64_t plan_id);

// --- Command bodies. Each takes the database lock for its whole run.

// Live plans, most recently updated first.
Result<std::vector<SetPlanSummary>> list_set_plans(Db& db);
// The plan's live items in start order (the plan row itself is not consulted).
Result<std::vector<SetPlanItem>> set_plan_items(Db& db, int64_t plan_id);
Result<int64_t> create_set_plan(Db& db, const std::string& name);
Result<void> delete_set_plan(Db& db, int64_t plan_id);
Result<void> rename_set_plan(Db& db, int64_t plan_id, const std::string& name);
// Tombstones the plan's live items, inserts the given ones and touches the plan's
// updated_at, all in one transaction: a failure leaves the plan as it was.
Result<void> save_set_plan_items(Db& db, int64_t plan_id, const std::vector<SetPlanItemIn>& items);

// list_set_plans, set_plan_items, create_set_plan, delete_set_plan,
// rename_set_plan, save_set_plan_items and validate_set_plan.
void register_set_plan_commands(CommandTable& table);

}  // namespace vesko
