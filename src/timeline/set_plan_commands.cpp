#include "timeline/set_plan_check.hpp"
#include "timeline/set_plans.hpp"

namespace vesko {

void register_set_plan_commands(CommandTable& table) {
  table.add({"list_set_plans", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("list_set_plans", states, a);
               auto db = args.db();
               if (args.failed()) return args.failure();
               return reply(list_set_plans(*db));
             }});
  table.add({"create_set_plan", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("create_set_plan", states, a);
               auto db = args.db();
               auto name = args.text("name");
               if (args.failed()) return args.failure();
               return reply(create_set_plan(*db, name));
             }});
  table.add({"rename_set_plan", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("rename_set_plan", states, a);
               auto db = args.db();
               auto plan_id = args.i64("planId");
               auto name = args.text("name");
               if (args.failed()) return args.failure();
               return reply(rename_set_plan(*db, plan_id, name));
             }});
  table.add({"delete_set_plan", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("delete_set_plan", states, a);
               auto db = args.db();
               auto plan_id = args.i64("planId");
               if (args.failed()) return args.failure();
               return reply(delete_set_plan(*db, plan_id));
             }});
  table.add({"set_plan_items", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("set_plan_items", states, a);
               auto db = args.db();
               auto plan_id = args.i64("planId");
               if (args.failed()) return args.failure();
               return reply(set_plan_items(*db, plan_id));
             }});
  table.add({"save_set_plan_items", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("save_set_plan_items", states, a);
               auto db = args.db();
               auto plan_id = args.i64("planId");
               auto items = args.read<std::vector<SetPlanItemIn>>("items", read_set_plan_items_in);
               if (args.failed()) return args.failure();
               return reply(save_set_plan_items(*db, plan_id, items));
             }});
  table.add({"validate_set_plan", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("validate_set_plan", states, a);
               auto db = args.db();
               auto plan_id = args.i64("planId");
               if (args.failed()) return args.failure();
               return reply(validate_set_plan(*db, plan_id));
             }});
}

}  // namespace vesko
