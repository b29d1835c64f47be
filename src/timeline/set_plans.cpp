#include "timeline/set_plans.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "export/bpm_field.hpp"
#include "recording/row_reader.hpp"

namespace vesko {

void write_json(JsonWriter& w, const SetPlanSummary& plan) {
  w.begin_object();
  w.key("id");
  w.int64(plan.id);
  w.key("name");
  w.string(plan.name);
  w.key("createdAt");
  w.int64(plan.created_at);
  w.key("updatedAt");
  w.int64(plan.updated_at);
  w.key("itemCount");
  w.int64(plan.item_count);
  w.end_object();
}

void write_json(JsonWriter& w, const SetPlanItem& item) {
  w.begin_object();
  w.key("id");
  w.int64(item.id);
  w.key("trackId");
  w.int64(item.track_id);
  w.key("title");
  write_json(w, item.title);
  w.key("artist");
  write_json(w, item.artist);
  write_bpm_field(w, item.bpm);
  w.key("key");
  write_json(w, item.key);
  w.key("durationMs");
  w.int64(item.duration_ms);
  w.key("deck");
  w.int64(item.deck);
  w.key("startMs");
  w.int64(item.start_ms);
  w.key("gainDb");
  w.f64(item.gain_db);
  w.key("eqLowDb");
  w.f64(item.eq_low_db);
  w.key("eqMidDb");
  w.f64(item.eq_mid_db);
  w.key("eqHighDb");
  w.f64(item.eq_high_db);
  w.end_object();
}

namespace {

constexpr std::array<std::string_view, 7> kItemInKeys = {"trackId", "deck",    "startMs", "gainDb",
                                                         "eqLowDb", "eqMidDb", "eqHighDb"};
constexpr std::array<bool, 7> kItemInRequired = {true, true, true, true, true, true, true};
const RecordShape kItemInShape{"SetPlanItemIn", kItemInKeys, kItemInRequired, 7};

template <class T>
Result<void> take(Result<T> r, T& out) {
  if (!r.ok()) return std::move(r).take_error();
  out = r.value();
  return ok();
}

}  // namespace

Result<SetPlanItemIn> read_set_plan_item_in(const JValue& v) {
  SetPlanItemIn item;
  auto r = read_record(v, kItemInShape, [&](size_t idx, const JValue& f) -> Result<void> {
    switch (idx) {
      case 0:
        return take(read_i64(f), item.track_id);
      case 1:
        return take(read_i64(f), item.deck);
      case 2:
        return take(read_i64(f), item.start_ms);
      case 3:
        return take(read_f64(f), item.gain_db);
      case 4:
        return take(read_f64(f), item.eq_low_db);
      case 5:
        return take(read_f64(f), item.eq_mid_db);
      default:
        return take(read_f64(f), item.eq_high_db);
    }
  });
  if (!r.ok()) return std::move(r).take_error();
  return item;
}

Result<std::vector<SetPlanItemIn>> read_set_plan_items_in(const JValue& v) {
  return read_list<SetPlanItemIn>(v, read_set_plan_item_in);
}

Result<std::vector<SetPlanSummary>> list_set_plans(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  auto q = guard->conn().prepare(
      "SELECT p.id, p.name, p.created_at, p.updated_at, COUNT(i.id)\n"
      "FROM set_plan p\n"
      "LEFT JOIN set_plan_item i ON i.plan_id = p.id AND i.deleted_at IS NULL\n"
      "WHERE p.deleted_at IS NULL\n"
      "GROUP BY p.id\n"
      "ORDER BY p.updated_at DESC");
  if (!q.ok()) return std::move(q).take_error();
  std::vector<SetPlanSummary> out;
  for (;;) {
    auto more = q->step();
    if (!more.ok() || !more.value()) break;  // a stepping failure ends the list
    RowReader r(*q);
    SetPlanSummary plan{r.i64(0), r.text(1), r.i64(2), r.i64(3), r.i64(4)};
    if (r.fits()) out.push_back(std::move(plan));
  }
  return out;
}

Result<std::vector<SetPlanItem>> set_plan_items(Db& db, int64_t plan_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  auto q = guard->conn().prepare(
      "SELECT i.id, i.track_id, t.title, t.artist, a.bpm, a.musical_key, t.duration_ms,\n"
      "i.deck, i.start_ms, i.gain_db, i.eq_low_db, i.eq_mid_db, i.eq_high_db\n"
      "FROM set_plan_item i\n"
      "JOIN track t ON t.id = i.track_id\n"
      "LEFT JOIN analysis a ON a.track_id = t.id\n"
      "WHERE i.plan_id = ?1 AND i.deleted_at IS NULL\n"
      "ORDER BY i.start_ms");
  if (!q.ok()) return std::move(q).take_error();
  q->bind(1, plan_id);
  std::vector<SetPlanItem> out;
  for (;;) {
    auto more = q->step();
    if (!more.ok() || !more.value()) break;
    RowReader r(*q);
    SetPlanItem item{r.i64(0),      r.i64(1),  r.opt_text(2), r.opt_text(3), r.opt_f64(4),
                     r.opt_text(5), r.i64(6),  r.i64(7),      r.i64(8),      r.f64(9),
                     r.f64(10),     r.f64(11), r.f64(12)};
    if (r.fits()) out.push_back(std::move(item));
  }
  return out;
}

Result<int64_t> create_set_plan(Db& db, const std::string& name) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  auto ins = guard->conn().prepare(
      "INSERT INTO set_plan (name, created_at, updated_at, updated_by) "
      "VALUES (?1,?2,?2,'user') RETURNING id");
  if (!ins.ok()) return std::move(ins).take_error();
  ins->bind(1, name).bind(2, now);
  auto row = ins->step();
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return Err("no id returned for the new set plan");
  const int64_t id = ins->int64(0);
  VESKO_TRY(ins->run());
  return id;
}

Result<void> delete_set_plan(Db& db, int64_t plan_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  auto up = guard->conn().prepare("UPDATE set_plan SET deleted_at = ?1 WHERE id = ?2");
  if (!up.ok()) return std::move(up).take_error();
  up->bind(1, now).bind(2, plan_id);
  return up->run();
}

Result<void> rename_set_plan(Db& db, int64_t plan_id, const std::string& name) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  const int64_t now = now_ms();
  auto up = guard->conn().prepare("UPDATE set_plan SET name = ?1, updated_at = ?2 WHERE id = ?3");
  if (!up.ok()) return std::move(up).take_error();
  up->bind(1, name).bind(2, now).bind(3, plan_id);
  return up->run();
}

Result<void> save_set_plan_items(Db& db, int64_t plan_id, const std::vector<SetPlanItemIn>& items) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  const int64_t now = now_ms();

  // The page sees a save as one action, so a failure part-way rolls it all back
  // rather than leaving the plan with only some of its items.
  auto tx = Transaction::begin(conn);
  if (!tx.ok()) return std::move(tx).take_error();
  {
    auto tomb = conn.prepare(
        "UPDATE set_plan_item SET deleted_at = ?1 WHERE plan_id = ?2 AND deleted_at IS NULL");
    if (!tomb.ok()) return std::move(tomb).take_error();
    tomb->bind(1, now).bind(2, plan_id);
    VESKO_TRY(tomb->run());
  }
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
    VESKO_TRY(ins->run());
  }
  {
    auto touch = conn.prepare("UPDATE set_plan SET updated_at = ?1 WHERE id = ?2");
    if (!touch.ok()) return std::move(touch).take_error();
    touch->bind(1, now).bind(2, plan_id);
    VESKO_TRY(touch->run());
  }
  return tx->commit();
}

}  // namespace vesko
