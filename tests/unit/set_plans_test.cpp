// Set plans through the command table: listing, items, the item reader and saves.
#include "timeline/set_plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db_query.hpp"
#include "support/library_calls.hpp"

namespace vesko {
namespace {

using test::query_rows;
using test::query_value;

// Runs the set plan commands against a library database and checks both their JSON answers and the
// rows they leave behind. Tests build plans and items through commands, then use q and rows to
// read the tables directly, because tombstoned rows do not show in command output. save and item
// compose the request text, and lib_ is the state they share within one test. Together the tests
// pin down that a save replaces the whole item list or changes nothing, and that deletion marks
// rows instead of removing them.
class SetPlans : public ::testing::Test {
 protected:
  // The guard lives only for this call, so a test can switch freely between direct queries and
  // commands without holding the database lock across them.
  std::string q(std::string_view sql) {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return query_value(g->conn(), sql);
  }
  std::vector<std::string> rows(std::string_view sql) {
    auto g = lib_.db().lock();
    EXPECT_TRUE(g.ok());
    return query_rows(g->conn(), sql);
  }
  // items_json is inserted as raw JSON, not quoted, so callers can pass an empty list or
  // deliberately bad items.
  std::string save(const std::string& plan, const std::string& items_json) {
    return R"({"planId":)" + plan + R"(,"items":)" + items_json + "}";
  }
  // std::to_string writes a double with six decimals, so a gain of -1.5 is sent as -1.500000,
  // while the EQ values go out as the integer 0. Both forms have to be accepted for the f64
  // fields.
  static std::string item(int64_t track, int64_t deck, int64_t start, double gain = 0) {
    return R"({"trackId":)" + std::to_string(track) + R"(,"deck":)" + std::to_string(deck) +
           R"(,"startMs":)" + std::to_string(start) + R"(,"gainDb":)" + std::to_string(gain) +
           R"(,"eqLowDb":0,"eqMidDb":0,"eqHighDb":0})";
  }
  // GoogleTest constructs a new fixture object for each test, so every test gets its own
  // LibraryCalls.
  test::LibraryCalls lib_;
};

TEST_F(SetPlans, CreatedPlansAreListedMostRecentlyUpdatedFirst) {
  EXPECT_EQ(lib_.ok("list_set_plans"), "[]");
  const std::string empty = lib_.ok("create_set_plan", R"({"name":""})");
  // quote() separates an empty name, shown as '', from a missing one, shown as NULL. The expected
  // text therefore proves that "" is stored as given and that a new plan has no deletion mark.
  EXPECT_EQ(q("SELECT quote(name) || '|' || (created_at = updated_at) || '|' || updated_by || "
              "'|' || quote(deleted_at) FROM set_plan WHERE id = " +
              empty),
            "''|1|user|NULL");
  const std::string other = lib_.ok("create_set_plan", R"({"name":" Late night "})");
  // Fixed times make the listing exact and its order certain. Both plans share created_at 5, so
  // only updated_at, 7 against 6, can put the first plan ahead.
  lib_.exec("UPDATE set_plan SET created_at = 5, updated_at = 7 WHERE id = " + empty);
  lib_.exec("UPDATE set_plan SET created_at = 5, updated_at = 6 WHERE id = " + other);
  EXPECT_EQ(lib_.ok("list_set_plans"),
            R"([{"id":)" + empty + R"(,"name":"","createdAt":5,"updatedAt":7,"itemCount":0},)" +
                R"({"id":)" + other + R"(,"name":" Late night ","createdAt":5,"updatedAt":6,)" +
                R"("itemCount":0}])");

  // A save moves the plan to the top and counts its live items.
  const int64_t t = lib_.add_track({.title = "T"});
  ASSERT_EQ(lib_.ok("save_set_plan_items",
                    save(other, "[" + item(t, 0, 0) + "," + item(t, 1, 1000) + "]")),
            "null");
  const std::string listed = lib_.ok("list_set_plans");
  // The comma after the id stops a partial match, such as id 1 matching the beginning of id 12.
  EXPECT_EQ(listed.rfind(R"([{"id":)" + other + ",", 0), 0u) << listed;
  EXPECT_NE(listed.find(R"("itemCount":2})"), std::string::npos) << listed;

  // Deleting tombstones the plan only; its items stay live and readable.
  EXPECT_EQ(lib_.ok("delete_set_plan", R"({"planId":)" + other + "}"), "null");
  EXPECT_EQ(lib_.ok("list_set_plans").find(R"("id":)" + other + ","), std::string::npos);
  // Deleting the plan does not cascade: both items keep a null deleted_at.
  EXPECT_EQ(q("SELECT COUNT(*) FROM set_plan_item WHERE deleted_at IS NULL"), "2");
  EXPECT_NE(lib_.ok("set_plan_items", R"({"planId":)" + other + "}"), "[]");
  // Renaming a tombstoned plan renames it and keeps it out of the list.
  EXPECT_EQ(lib_.ok("rename_set_plan", R"({"planId":)" + other + R"(,"name":"B"})"), "null");
  EXPECT_EQ(q("SELECT name || '|' || (deleted_at IS NOT NULL) FROM set_plan WHERE id = " + other),
            "B|1");
  EXPECT_EQ(lib_.ok("list_set_plans").find(R"("name":"B")"), std::string::npos);
  // Deleting an unknown id answers null just like a real deletion, so the answer does not tell a
  // caller whether a plan was there.
  EXPECT_EQ(lib_.ok("delete_set_plan", R"({"planId":4242})"), "null");
}

// Covers how stored values come back: missing track data as null, an empty title as "" rather than
// null, and whole floating-point values with a decimal point, such as 128.0.
TEST_F(SetPlans, ItemsCarryNullsAndWholeTempos) {
  const int64_t bare = lib_.add_track({.duration_ms = 60000});
  const int64_t tuned = lib_.add_track(
      {.title = "Tuned", .duration_ms = 200000, .bpm = 128.0, .key = "Am", .artist = "DJ"});
  const int64_t keyless = lib_.add_track({.title = "", .analysis = true, .bpm = 121.5});
  const std::string plan = lib_.ok("create_set_plan", R"({"name":"P"})");
  // One save mixes the accepted item forms. The array form is positional: track, deck, start,
  // gain, then low, mid and high EQ, so 7 is the deck and -5 the start. The last object lists its
  // keys in reverse and carries an unknown key, which is ignored. The same track may appear twice
  // in a plan.
  ASSERT_EQ(lib_.ok("save_set_plan_items",
                    save(plan, "[" + item(tuned, 1, 30000, -1.5) + "," + item(bare, 0, 0) +
                                   R"(,[)" + std::to_string(keyless) + R"(,7,-5,12,-12.5,0.5,3],)" +
                                   R"({"eqHighDb":1,"eqMidDb":2,"eqLowDb":3,"gainDb":4,"startMs":)"
                                   R"(90000,"deck":0,"trackId":)" +
                                   std::to_string(bare) + R"(,"note":"ignored"}])")),
            "null");
  // The starts -5, 0, 30000 and 90000 are distinct, so the ids line up with the order expected
  // from set_plan_items, which differs from the order sent.
  const auto ids = rows("SELECT id FROM set_plan_item WHERE deleted_at IS NULL ORDER BY start_ms");
  ASSERT_EQ(ids.size(), 4u);
  const std::string b = std::to_string(bare), t = std::to_string(tuned),
                    k = std::to_string(keyless);
  // Integers sent for gain and EQ return as floating point, 12 as 12.0, while deck and start stay
  // integers. The keyless track's 180000 ms was not set above, so it comes from the add_track
  // helper.
  EXPECT_EQ(lib_.ok("set_plan_items", R"({"planId":)" + plan + "}"),
            "["
            R"({"id":)" +
                ids[0] + R"(,"trackId":)" + k +
                R"(,"title":"","artist":null,"bpm":121.5,"key":null,"durationMs":180000,)"
                R"("deck":7,"startMs":-5,"gainDb":12.0,"eqLowDb":-12.5,"eqMidDb":0.5,)"
                R"("eqHighDb":3.0},)"
                R"({"id":)" +
                ids[1] + R"(,"trackId":)" + b +
                R"(,"title":null,"artist":null,"bpm":null,"key":null,"durationMs":60000,)"
                R"("deck":0,"startMs":0,"gainDb":0.0,"eqLowDb":0.0,"eqMidDb":0.0,)"
                R"("eqHighDb":0.0},)"
                R"({"id":)" +
                ids[2] + R"(,"trackId":)" + t +
                R"(,"title":"Tuned","artist":"DJ","bpm":128.0,"key":"Am","durationMs":200000,)"
                R"("deck":1,"startMs":30000,"gainDb":-1.5,"eqLowDb":0.0,"eqMidDb":0.0,)"
                R"("eqHighDb":0.0},)"
                R"({"id":)" +
                ids[3] + R"(,"trackId":)" + b +
                R"(,"title":null,"artist":null,"bpm":null,"key":null,"durationMs":60000,)"
                R"("deck":0,"startMs":90000,"gainDb":4.0,"eqLowDb":3.0,"eqMidDb":2.0,)"
                R"("eqHighDb":1.0}])");
  // An unknown plan reads as an empty list, not as an error.
  EXPECT_EQ(lib_.ok("set_plan_items", R"({"planId":999})"), "[]");
}

TEST_F(SetPlans, SavingReplacesItemsWithNewIdsAndTombstonesTheOld) {
  const int64_t t = lib_.add_track({.title = "T"});
  const std::string plan = lib_.ok("create_set_plan", R"({"name":"P"})");
  ASSERT_EQ(lib_.ok("save_set_plan_items", save(plan, "[" + item(t, 0, 0) + "]")), "null");
  // Only one row exists at this point, so the query needs no filter.
  const std::string old_id = q("SELECT id FROM set_plan_item");
  ASSERT_EQ(lib_.ok("save_set_plan_items", save(plan, "[" + item(t, 0, 500) + "]")), "null");
  const std::string new_id = q("SELECT id FROM set_plan_item WHERE deleted_at IS NULL");
  EXPECT_NE(new_id, old_id);
  // The old item's deletion time must equal the plan's update time, so one save has to use a
  // single timestamp for both writes.
  EXPECT_EQ(q("SELECT (i.deleted_at = p.updated_at) || '|' || i.updated_by FROM set_plan_item i "
              "JOIN set_plan p ON p.id = i.plan_id WHERE i.id = " +
              old_id),
            "1|user");

  // An empty list tombstones everything and touches updated_at.
  lib_.exec("UPDATE set_plan SET updated_at = 1");
  ASSERT_EQ(lib_.ok("save_set_plan_items", save(plan, "[]")), "null");
  EXPECT_EQ(q("SELECT COUNT(*) FROM set_plan_item WHERE deleted_at IS NULL"), "0");
  // updated_at was set to 1 just before the save, so any current time is larger and the check does
  // not depend on how much time passed between two saves.
  EXPECT_EQ(q("SELECT updated_at > 1 FROM set_plan"), "1");
  // Both earlier rows are still stored: a save adds rows and marks old ones, but removes none.
  EXPECT_EQ(q("SELECT COUNT(*) FROM set_plan_item"), "2");
  // An empty save for a plan that does not exist answers null and changes nothing.
  EXPECT_EQ(lib_.ok("save_set_plan_items", save("31337", "[]")), "null");
}

TEST_F(SetPlans, SaveThatFailsPartWayLeavesTheOldItems) {
  const int64_t a = lib_.add_track({.title = "A"});
  const int64_t b = lib_.add_track({.title = "B"});
  const std::string plan = lib_.ok("create_set_plan", R"({"name":"P"})");
  ASSERT_EQ(
      lib_.ok("save_set_plan_items", save(plan, "[" + item(a, 0, 0) + "," + item(b, 1, 100) + "]")),
      "null");
  // 77 is a marker value. If the failing save left its new update time behind, the later
  // comparison would show it.
  lib_.exec("UPDATE set_plan SET updated_at = 77");
  // Every column is captured, so a leftover tombstone, a changed value or an extra row would all
  // make the comparison fail.
  const auto before = rows("SELECT * FROM set_plan_item ORDER BY id");

  // Track 9999 does not exist. Two valid items stand before it and one after, so the save must
  // undo its partial work, including the tombstones on the old items, and not just skip the bad
  // entry.
  EXPECT_EQ(lib_.err("save_set_plan_items",
                     save(plan, "[" + item(b, 0, 0) + "," + item(a, 1, 50) + "," +
                                    item(9999, 0, 60) + "," + item(a, 0, 70) + "]")),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(rows("SELECT * FROM set_plan_item ORDER BY id"), before);
  EXPECT_EQ(q("SELECT updated_at FROM set_plan"), "77");

  // The same for a plan that does not exist.
  EXPECT_EQ(lib_.err("save_set_plan_items", save("31337", "[" + item(a, 0, 0) + "]")),
            "FOREIGN KEY constraint failed");
  // The missing plan fails on the foreign key only because there is an item to insert; the same
  // plan with an empty list succeeds.
  EXPECT_EQ(rows("SELECT * FROM set_plan_item ORDER BY id"), before);
}

// Covers items refused while the arguments are being read, where the error names the `items`
// argument, in contrast to the database error from an unknown track.
TEST_F(SetPlans, RefusedItemsRefuseTheWholeSave) {
  const int64_t t = lib_.add_track({.title = "T"});
  const std::string plan = lib_.ok("create_set_plan", R"({"name":"P"})");
  ASSERT_EQ(lib_.ok("save_set_plan_items", save(plan, "[" + item(t, 0, 0) + "]")), "null");
  const auto before = rows("SELECT * FROM set_plan_item ORDER BY id");
  // This valid item is placed before each bad one, so a save that wrote items as it read them
  // would leave a trace.
  const std::string good = item(t, 1, 10);
  const std::string tid = std::to_string(t);

  struct Case {
    std::string bad_item;
    std::string reason;
  };
  // Integer fields go by how the number is written, not its value: 1e3 and 1.0 are whole but count
  // as floating point and are refused. 9223372036854775808 is one above the int64_t maximum. The
  // array form needs exactly seven elements, and three and eight give different messages. A
  // repeated key is an error rather than the last value winning, and null is not taken as zero.
  const std::vector<Case> cases = {
      {R"({"trackId":)" + tid +
           R"(,"deck":0,"startMs":2.5,"gainDb":0,"eqLowDb":0,)"
           R"("eqMidDb":0,"eqHighDb":0})",
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"trackId":)" + tid +
           R"(,"deck":0,"startMs":1e3,"gainDb":0,"eqLowDb":0,)"
           R"("eqMidDb":0,"eqHighDb":0})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"trackId":)" + tid +
           R"(,"deck":1.0,"startMs":0,"gainDb":0,"eqLowDb":0,)"
           R"("eqMidDb":0,"eqHighDb":0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"trackId":9223372036854775808,"deck":0,"startMs":0,"gainDb":0,"eqLowDb":0,)"
       R"("eqMidDb":0,"eqHighDb":0})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"trackId":)" + tid + R"(,"deck":0,"startMs":0,"gainDb":0,"eqLowDb":0,"eqMidDb":0})",
       "missing field `eqHighDb`"},
      {R"({"trackId":)" + tid +
           R"(,"deck":0,"startMs":0,"gainDb":null,"eqLowDb":0,)"
           R"("eqMidDb":0,"eqHighDb":0})",
       "invalid type: null, expected f64"},
      {R"({"trackId":")" + tid +
           R"(","deck":0,"startMs":0,"gainDb":0,"eqLowDb":0,)"
           R"("eqMidDb":0,"eqHighDb":0})",
       "invalid type: string \"" + tid + "\", expected i64"},
      {R"({"trackId":)" + tid +
           R"(,"deck":0,"startMs":0,"gainDb":0,"eqLowDb":true,)"
           R"("eqMidDb":0,"eqHighDb":0})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"trackId":)" + tid +
           R"(,"deck":0,"deck":1,"startMs":0,"gainDb":0,"eqLowDb":0,)"
           R"("eqMidDb":0,"eqHighDb":0})",
       "duplicate field `deck`"},
      {"5", "invalid type: integer `5`, expected struct SetPlanItemIn"},
      {"null", "invalid type: null, expected struct SetPlanItemIn"},
      {"[" + tid + ",0,0]", "invalid length 3, expected struct SetPlanItemIn with 7 elements"},
      {"[" + tid + ",0,0,0,0,0,0,0]", "invalid length 8, expected fewer elements in array"},
      {"[" + tid + ",0,0.5,0,0,0,0]", "invalid type: floating point `0.5`, expected i64"},
  };
  for (const Case& c : cases) {
    // Adds the offending item to any failure message, since all cases share the same assertion
    // line.
    SCOPED_TRACE(c.bad_item);
    EXPECT_EQ(lib_.err("save_set_plan_items", save(plan, "[" + good + "," + c.bad_item + "]")),
              "invalid args `items` for command `save_set_plan_items`: " + c.reason);
  }
  // A wrong container is reported against the list itself, before any item is considered.
  EXPECT_EQ(lib_.err("save_set_plan_items", R"({"planId":)" + plan + R"(,"items":{}})"),
            "invalid args `items` for command `save_set_plan_items`: invalid type: map, expected "
            "a sequence");
  // A missing argument has its own wording, which names the command and the key instead of a type.
  EXPECT_EQ(lib_.err("save_set_plan_items", R"({"items":[]})"),
            "invalid args `planId` for command `save_set_plan_items`: command "
            "save_set_plan_items missing required key planId");
  // One comparison after the loop is enough for all the cases. A save that slipped through would
  // tombstone the first item and add new rows, and since saves never remove rows, later refusals
  // could not hide it.
  EXPECT_EQ(rows("SELECT * FROM set_plan_item ORDER BY id"), before);
}

}  // namespace
}  // namespace vesko
