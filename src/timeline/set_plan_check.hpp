// Checking a saved set plan: unscanned files, overlaps on one deck, and
// transitions without a harmonic or tempo basis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

// What the check reads for one live item.
struct SetPlanCheckRow {
  int64_t id = 0;
  std::optional<std::string> title;
  std::optional<double> bpm;
  std::optional<std::string> key;
  int64_t duration_ms = 0;
  std::string hash_state;
  int64_t deck = 0;
  int64_t start_ms = 0;
};

struct SetPlanIssue {
  std::string severity;  // "error" or "warning"
  std::string message;
  std::optional<int64_t> item_id;
};
// {"severity","message","itemId"}
void write_json(JsonWriter& w, const SetPlanIssue& issue);

struct SetPlanCheck {
  int64_t item_count = 0;
  std::vector<SetPlanIssue> issues;
};
// {"itemCount","issues"}
void write_json(JsonWriter& w, const SetPlanCheck& check);

// The three checks over rows in start order: the file check in row order, the
// overlap check for deck 0 then deck 1, then the transition check in row order.
SetPlanCheck check_set_plan(const std::vector<SetPlanCheckRow>& rows);

// Reads the plan's live items as last saved and checks them. Writes nothing.
Result<SetPlanCheck> validate_set_plan(Db& db, int64_t plan_id);

}  // namespace vesko
