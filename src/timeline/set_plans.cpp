/*
 * Stores set plans and their items in SQL and converts them to and from the page's JSON. Each
 * database function locks first, prepares its statement, binds values by number and passes any
 * error back to the caller. Removal sets deleted_at instead of erasing rows, so the reads of plans
 * and items filter on that column. Saving replaces the plan's whole item list, while the other
 * writes are single statements.
 */
#include "timeline/set_plans.hpp"

#include <string_view>
#include <utility>

#include "lib/record.hpp"
#include "recording/row_reader.hpp"

namespace vesko {

constexpr auto kSetPlanSummary = describe<SetPlanSummary>(
    key("id", &SetPlanSummary::id), key("name", &SetPlanSummary::name),
    key("createdAt", &SetPlanSummary::created_at), key("updatedAt", &SetPlanSummary::updated_at),
    key("itemCount", &SetPlanSummary::item_count));

void write_json(JsonWriter& w, const SetPlanSummary& plan) {
  write_record(w, plan, kSetPlanSummary);
}

constexpr auto kSetPlanItem = describe<SetPlanItem>(
    key("id", &SetPlanItem::id), key("trackId", &SetPlanItem::track_id),
    key("title", &SetPlanItem::title), key("artist", &SetPlanItem::artist),
    key("bpm", &SetPlanItem::bpm), key("key", &SetPlanItem::key),
    key("durationMs", &SetPlanItem::duration_ms), key("deck", &SetPlanItem::deck),
    key("startMs", &SetPlanItem::start_ms), key("gainDb", &SetPlanItem::gain_db),
    key("eqLowDb", &SetPlanItem::eq_low_db), key("eqMidDb", &SetPlanItem::eq_mid_db),
    key("eqHighDb", &SetPlanItem::eq_high_db));

void write_json(JsonWriter& w, const SetPlanItem& item) {
  write_record(w, item, kSetPlanItem);
}

// The name and the count 7 appear in the reader's length error, so the count must follow the list
// of fields. An array is matched by position, which makes the order here part of the input format.
constexpr auto kItemIn = describe<SetPlanItemIn>(
    {"SetPlanItemIn", 7}, must("trackId", &SetPlanItemIn::track_id),
    must("deck", &SetPlanItemIn::deck), must("startMs", &SetPlanItemIn::start_ms),
    must("gainDb", &SetPlanItemIn::gain_db), must("eqLowDb", &SetPlanItemIn::eq_low_db),
    must("eqMidDb", &SetPlanItemIn::eq_mid_db), must("eqHighDb", &SetPlanItemIn::eq_high_db));

Result<SetPlanItemIn> read_set_plan_item_in(const JValue& v) {
  return read_described(v, kItemIn);
}

Result<std::vector<SetPlanItemIn>> read_set_plan_items_in(const JValue& v) {
  return read_list<SetPlanItemIn>(v, read_set_plan_item_in);
}

// The column list is spliced into the SQL as text, so it must come from the code, as the literals
// of both callers do, and not from user input. The inner join drops an item whose track row is
// gone, while the left join keeps tracks without analysis, whose tempo and key then read as null.
Result<Stmt> prepare_live_items(Connection& conn, std::string_view columns, int64_t plan_id) {
  std::string sql = "SELECT ";
  sql += columns;
  sql +=
      "\nFROM set_plan_item i\n"
      "JOIN track t ON t.id = i.track_id\n"
      "LEFT JOIN analysis a ON a.track_id = t.id\n"
      "WHERE i.plan_id = ?1 AND i.deleted_at IS NULL\n"
      "ORDER BY i.start_ms";
  auto q = conn.prepare(sql);
  // Binding needs a prepared statement; a failed one goes back as it is for the caller to report.
  if (q.ok()) q->bind(1, plan_id);
  return q;
}

Result<std::vector<SetPlanSummary>> list_set_plans(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  // The deleted_at test for items sits in the join condition because in WHERE it would hide a plan
  // whose items are all tombstoned. COUNT(i.id) skips the null row of the left join, so an empty
  // plan counts 0 and not 1.
  auto q = guard->conn().prepare(
      "SELECT p.id, p.name, p.created_at, p.updated_at, COUNT(i.id)\n"
      "FROM set_plan p\n"
      "LEFT JOIN set_plan_item i ON i.plan_id = p.id AND i.deleted_at IS NULL\n"
      "WHERE p.deleted_at IS NULL\n"
      "GROUP BY p.id\n"
      "ORDER BY p.updated_at DESC");
  if (!q.ok()) return std::move(q).take_error();
  auto out = fitting_rows(*q, [](RowReader& r) {
    return SetPlanSummary{r.i64(0), r.text(1), r.i64(2), r.i64(3), r.i64(4)};
  });
  return out;
}

Result<std::vector<SetPlanItem>> set_plan_items(Db& db, int64_t plan_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  auto q = prepare_live_items(guard->conn(),
                              "i.id, i.track_id, t.title, t.artist, a.bpm, a.musical_key, "
                              "t.duration_ms, i.deck, i.start_ms, i.gain_db, i.eq_low_db, "
                              "i.eq_mid_db, i.eq_high_db",
                              plan_id);
  if (!q.ok()) return std::move(q).take_error();
  auto out = fitting_rows(*q, [](RowReader& r) {
    // Columns are read by position in the order selected above, and a new column has to be added
    // in both places.
    return SetPlanItem{r.i64(0),      r.i64(1),  r.opt_text(2), r.opt_text(3), r.opt_f64(4),
                       r.opt_text(5), r.i64(6),  r.i64(7),      r.i64(8),      r.f64(9),
                       r.f64(10),     r.f64(11), r.f64(12)};
  });
  return out;
}

Result<int64_t> create_set_plan(Db& db, const std::string& name) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  // ?2 is used twice, so a new plan starts with equal creation and update times.
  auto ins = guard->conn().prepare(
      "INSERT INTO set_plan (name, created_at, updated_at, updated_by) "
      "VALUES (?1,?2,?2,'user') RETURNING id");
  if (!ins.ok()) return std::move(ins).take_error();
  ins->bind(1, name).bind(2, now);
  auto row = ins->step();
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return Err("no id returned for the new set plan");
  // The id is taken while the RETURNING row is current, before run() moves the statement on.
  const int64_t id = ins->int64(0);
  VESKO_TRY(ins->run());
  return id;
}

Result<void> delete_set_plan(Db& db, int64_t plan_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  // Item rows are left untouched; the plan leaves the list because list_set_plans filters on
  // deleted_at. An id that matches no row is not an SQL error.
  auto up = guard->conn().prepare("UPDATE set_plan SET deleted_at = ?1 WHERE id = ?2");
  if (!up.ok()) return std::move(up).take_error();
  up->bind(1, now).bind(2, plan_id);
  return up->run();
}

Result<void> rename_set_plan(Db& db, int64_t plan_id, const std::string& name) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  // The new updated_at also moves the plan to the front of list_set_plans.
  auto up = guard->conn().prepare("UPDATE set_plan SET name = ?1, updated_at = ?2 WHERE id = ?3");
  if (!up.ok()) return std::move(up).take_error();
  up->bind(1, name).bind(2, now).bind(3, plan_id);
  return up->run();
}

Result<void> save_set_plan_items(Db& db, int64_t plan_id, const std::vector<SetPlanItemIn>& items) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  // One time stamp serves both the tombstones and the plan's updated_at, so they agree for a given
  // save.
  const int64_t now = now_ms();

  // The page sees a save as one action, so a failure part-way rolls it all back
  // rather than leaving the plan with only some of its items.
  auto tx = Transaction::begin(conn);
  if (!tx.ok()) return std::move(tx).take_error();
  {
    // This has to come before the inserts, since the condition matches any live item of the plan
    // and would tombstone the new ones as well.
    auto tomb = conn.prepare(
        "UPDATE set_plan_item SET deleted_at = ?1 WHERE plan_id = ?2 AND deleted_at IS NULL");
    if (!tomb.ok()) return std::move(tomb).take_error();
    tomb->bind(1, now).bind(2, plan_id);
    VESKO_TRY(tomb->run());
  }
  // Items are inserted as new rows, so their ids change with each save and ids the page read
  // earlier no longer name live items. An empty list leaves the plan without items.
  for (const SetPlanItemIn& item : items) {
    auto ins = conn.prepare(
        "INSERT INTO set_plan_item (plan_id, track_id, deck, start_ms, gain_db, eq_low_db, "
        "eq_mid_db, eq_high_db, updated_by)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'user')");
    if (!ins.ok()) return std::move(ins).take_error();
    ins->bind(1, plan_id)
        .bind(2, item.track_id)
        .bind(3, item.deck)
        .bind(4, item.start_ms)
        .bind(5, item.gain_db)
        .bind(6, item.eq_low_db)
        .bind(7, item.eq_mid_db)
        .bind(8, item.eq_high_db);
    // A failed insert returns here before the commit, which also undoes the tombstones.
    VESKO_TRY(ins->run());
  }
  {
    auto touch = conn.prepare("UPDATE set_plan SET updated_at = ?1 WHERE id = ?2");
    if (!touch.ok()) return std::move(touch).take_error();
    touch->bind(1, now).bind(2, plan_id);
    VESKO_TRY(touch->run());
  }
  // The new list takes effect here, and a failed commit is returned to the caller.
  return tx->commit();
}

}  // namespace vesko
