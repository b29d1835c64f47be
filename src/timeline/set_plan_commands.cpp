/*
 * Registers the set plan commands by name, tying each to the function that does the work and
 * declaring the arguments it takes after the database, in that function's parameter order.
 */
#include "timeline/set_plan_check.hpp"
#include "timeline/set_plans.hpp"

namespace vesko {

void register_set_plan_commands(CommandTable& table) {
  using state::db;
  table.add(command<"list_set_plans", Mode::Async, Takes<db>>(list_set_plans));
  table.add(command<"create_set_plan", Mode::Async, Takes<db>, Text<"name">>(create_set_plan));
  table.add(command<"rename_set_plan", Mode::Async, Takes<db>, I64<"planId">, Text<"name">>(
      rename_set_plan));
  table.add(command<"delete_set_plan", Mode::Async, Takes<db>, I64<"planId">>(delete_set_plan));
  table.add(command<"set_plan_items", Mode::Async, Takes<db>, I64<"planId">>(set_plan_items));
  // The items pass through read_set_plan_items_in, so the save gets typed records instead of raw
  // JSON.
  table.add(command<"save_set_plan_items", Mode::Async, Takes<db>, I64<"planId">,
                    Rec<"items", read_set_plan_items_in>>(save_set_plan_items));
  table.add(command<"validate_set_plan", Mode::Async, Takes<db>, I64<"planId">>(validate_set_plan));
}

}  // namespace vesko
