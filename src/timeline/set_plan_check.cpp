/*
 * Checks a set plan and reports problems as a list of issues instead of failing. The database
 * entry point reads the plan's live items under the lock and hands them to a check that works on
 * plain rows, so the rules themselves need no database. Errors mark unresolved files and clashes
 * on a deck, and warnings mark weak transitions.
 */
#include "timeline/set_plan_check.hpp"

#include <algorithm>
#include <utility>

#include "harmonize/transition_tier.hpp"
#include "lib/record.hpp"
#include "recording/row_reader.hpp"
#include "timeline/set_plans.hpp"

namespace vesko {

constexpr auto kSetPlanIssue = describe<SetPlanIssue>(key("severity", &SetPlanIssue::severity),
                                                      key("message", &SetPlanIssue::message),
                                                      key("itemId", &SetPlanIssue::item_id));

void write_json(JsonWriter& w, const SetPlanIssue& issue) {
  write_record(w, issue, kSetPlanIssue);
}

constexpr auto kSetPlanCheck = describe<SetPlanCheck>(key("itemCount", &SetPlanCheck::item_count),
                                                      key("issues", &SetPlanCheck::issues));

void write_json(JsonWriter& w, const SetPlanCheck& check) {
  write_record(w, check, kSetPlanCheck);
}

namespace {

// A missing title becomes "(untitled)", still in quotes, so a message can name any row.
std::string quoted_name(const SetPlanCheckRow& row) {
  return "\"" + (row.title ? *row.title : std::string("(untitled)")) + "\"";
}

}  // namespace

SetPlanCheck check_set_plan(const std::vector<SetPlanCheckRow>& rows) {
  SetPlanCheck check;
  check.item_count = static_cast<int64_t>(rows.size());

  for (const SetPlanCheckRow& row : rows) {
    // Any state other than "done" is an error; "pending" just gets its own wording.
    if (row.hash_state == "done") continue;
    const char* reason = row.hash_state == "pending"
                             ? "not yet scanned"
                             : "file not resolved — scan library or check the drive";
    check.issues.push_back({"error", quoted_name(row) + " — " + reason, row.id});
  }

  for (int64_t deck : {int64_t{0}, int64_t{1}}) {
    std::vector<const SetPlanCheckRow*> lane;
    for (const SetPlanCheckRow& row : rows) {
      if (row.deck == deck) lane.push_back(&row);
    }
    // Pointers are sorted, so the caller's rows keep their order for the transition check below.
    // Equal starts stay in row order, which settles which item is named first.
    std::stable_sort(lane.begin(), lane.end(),
                     [](const SetPlanCheckRow* x, const SetPlanCheckRow* y) {
                       return x->start_ms < y->start_ms;
                     });
    for (size_t k = 1; k < lane.size(); ++k) {
      const SetPlanCheckRow& a = *lane[k - 1];
      const SetPlanCheckRow& b = *lane[k];
      // Exact: a start near the 64-bit limit plus a duration must not wrap.
      const __int128 a_end = static_cast<__int128>(a.start_ms) + a.duration_ms;
      // Touching items pass: after a start of 0 and a duration of 180000, a next start of 180000
      // is accepted and 179999 is reported, against the later item.
      if (static_cast<__int128>(b.start_ms) < a_end) {
        check.issues.push_back({"error",
                                quoted_name(a) + " and " + quoted_name(b) +
                                    " overlap on the same deck — not something one deck can play",
                                b.id});
      }
    }
  }

  for (size_t k = 1; k < rows.size(); ++k) {
    const SetPlanCheckRow& a = rows[k - 1];
    const SetPlanCheckRow& b = rows[k];
    // Pairs are neighbours in the order of the rows, whatever their decks, so this relies on the
    // caller's sorting by start.
    if (transition_tier(a.bpm, a.key, b.bpm, b.key) == 3) {
      check.issues.push_back({"warning",
                              quoted_name(a) + " -> " + quoted_name(b) +
                                  " — no harmonic or tempo basis for a smooth transition",
                              b.id});
    }
  }
  return check;
}

Result<SetPlanCheck> validate_set_plan(Db& db, int64_t plan_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  auto q = prepare_live_items(
      guard->conn(),
      "i.id, t.title, a.bpm, a.musical_key, t.duration_ms, t.hash_state, i.deck, i.start_ms",
      plan_id);
  if (!q.ok()) return std::move(q).take_error();
  // The reader takes columns by position, so the select list above and the fields of
  // SetPlanCheckRow must change together.
  auto rows = fitting_rows(*q, [](RowReader& r) {
    return SetPlanCheckRow{r.i64(0), r.opt_text(1), r.opt_f64(2), r.opt_text(3),
                           r.i64(4), r.text(5),     r.i64(6),     r.i64(7)};
  });
  return check_set_plan(rows);
}

}  // namespace vesko
