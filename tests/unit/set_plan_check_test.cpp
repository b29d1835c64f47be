// Set-plan validation: the three checks on rows, and the command on a saved plan.
#include "timeline/set_plan_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/library_calls.hpp"

namespace vesko {
namespace {

// Exercises the plan check at two levels. Table rows go straight into check_set_plan, and its
// issues are flattened to text and compared in order, so both wording and sequence are pinned. A
// second test saves items through the command table and compares the exact JSON that
// validate_set_plan answers. The first level covers boundaries cheaply; the second shows that
// stored rows reach the check in start order and without tombstoned items.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The defaults describe an item that raises nothing by itself: a "done" file with a tempo and a
// key. Two default rows also share tempo and key, so a case sees a file error or a transition
// warning only where it overrides those values.
SetPlanCheckRow row(int64_t id, std::optional<std::string> title, int64_t deck, int64_t start,
                    int64_t duration = 60000, std::string hash = "done",
                    std::optional<double> bpm = 120.0, std::optional<std::string> key = "Am") {
  // The initialiser follows the field order of SetPlanCheckRow, which differs from the parameter
  // order: tempo and key come before duration, and deck and start come last.
  return {id, std::move(title), bpm, std::move(key), duration, std::move(hash), deck, start};
}

std::vector<std::string> issue_texts(const SetPlanCheck& c) {
  std::vector<std::string> out;
  for (const auto& i : c.issues) {
    // An issue without an item prints as "none", so a lost id shows up as a text difference. A
    // typical result is "error@2: ..." for item 2.
    out.push_back(i.severity + "@" + (i.item_id ? std::to_string(*i.item_id) : "none") + ": " +
                  i.message);
  }
  return out;
}

struct CheckCase {
  const char* name;
  std::vector<SetPlanCheckRow> rows;  // in start order, as the query gives them
  std::vector<std::string> issues;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

// Each CheckCase becomes its own test, named by the lambda at the end of the instantiation, so the
// case names must be unique and usable as identifiers.
class SetPlanCheckRows : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SetPlanCheckRows, FindsTheIssues) {
  const CheckCase& c = GetParam();
  const SetPlanCheck check = check_set_plan(c.rows);
  EXPECT_EQ(check.item_count, static_cast<int64_t>(c.rows.size()));
  EXPECT_EQ(issue_texts(check), c.issues);
}

// The pair is named in start order and the issue belongs to the later item. Touching is allowed:
// an item from 0 lasting 60000 clashes with a start at 59999 but not with one at 60000.
const char* const kOverlap = " overlap on the same deck — not something one deck can play";
// Either basis is enough. Am to C passes although one tempo is null, and 90 to 100 passes although
// C and F# do not match. 100 to 150 with Am to F# has neither, so it warns. A null tempo or key
// gives no basis on its side.
const char* const kNoBasis = " — no harmonic or tempo basis for a smooth transition";

// Some cases depend on their numbers. In StartNearTheLimit the first item's end, kMax - 10 +
// 60000, does not fit in int64_t; a wrapped negative end would hide the overlap. With negative
// starts, -100 + 50 ends at -50, after -60, so the pair overlaps, while -60 + 50 ends at -10,
// before 0. In OnlyNeighboursAreCompared the third item also lies inside the first, yet only the
// adjacent pair is reported. "Done" is not "done": the state comparison is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetPlanCheckRows,
    ::testing::Values(
        CheckCase{"Empty", {}, {}}, CheckCase{"OneCleanItem", {row(1, "Solo", 0, 0)}, {}},
        CheckCase{"FileStates",
                  {row(1, "Pending", 0, 0, 1000, "pending"),
                   row(2, std::nullopt, 0, 1000, 1000, "failed"), row(3, "", 0, 2000, 1000, "done"),
                   row(4, "Odd", 0, 3000, 1000, "Done")},
                  {"error@1: \"Pending\" — not yet scanned",
                   "error@2: \"(untitled)\" — file not resolved — scan library or check the drive",
                   "error@4: \"Odd\" — file not resolved — scan library or check the drive"}},
        CheckCase{"OverlapByOneMillisecond",
                  {row(1, "Long", 0, 0, 60000), row(2, "Next", 0, 59999)},
                  {std::string("error@2: \"Long\" and \"Next\"") + kOverlap}},
        CheckCase{"EndingWhereTheNextStarts",
                  {row(1, "Long", 0, 0, 60000), row(2, "Next", 0, 60000)},
                  {}},
        CheckCase{"DifferentDecksPlayTogether",
                  {row(1, "A side", 0, 0, 60000), row(2, "B side", 1, 100, 60000)},
                  {}},
        CheckCase{"OnlyNeighboursAreCompared",
                  {row(1, "Long", 0, 0, 600000), row(2, "Short 1", 0, 1000, 2000),
                   row(3, "Short 2", 0, 5000, 2000)},
                  {std::string("error@2: \"Long\" and \"Short 1\"") + kOverlap}},
        CheckCase{"DeckAThenDeckBThenOtherDecksIgnored",
                  {row(1, "B1", 1, 0), row(2, "A1", 0, 0), row(3, "B2", 1, 10), row(4, "A2", 0, 20),
                   row(5, "X1", 2, 30), row(6, "X2", 2, 40)},
                  {std::string("error@4: \"A1\" and \"A2\"") + kOverlap,
                   std::string("error@3: \"B1\" and \"B2\"") + kOverlap}},
        CheckCase{"StartNearTheLimit",
                  {row(1, "Late", 0, kMax - 10, 60000), row(2, "Last", 0, kMax, 60000)},
                  {std::string("error@2: \"Late\" and \"Last\"") + kOverlap}},
        CheckCase{
            "NegativeStartsStillOverlap",
            {row(1, "Early", 0, -100, 50), row(2, "Then", 0, -60, 50), row(3, "Clear", 0, 0, 50)},
            {std::string("error@2: \"Early\" and \"Then\"") + kOverlap}},
        CheckCase{"TierThreeWarnsOnTheLaterItem",
                  {row(1, "Known", 0, 0, 1000, "done", 120.0, "Am"),
                   row(2, std::nullopt, 1, 1000, 1000, "done", std::nullopt, "F#"),
                   row(3, "Close", 0, 2000, 1000, "done", 120.0, std::nullopt),
                   row(4, "Fits", 1, 3000, 1000, "done", 200.0, "C")},
                  {std::string("warning@2: \"Known\" -> \"(untitled)\"") + kNoBasis,
                   std::string("warning@3: \"(untitled)\" -> \"Close\"") + kNoBasis,
                   std::string("warning@4: \"Close\" -> \"Fits\"") + kNoBasis}},
        CheckCase{"NoWarningWithABasis",
                  {row(1, "A", 0, 0, 1000, "done", std::nullopt, "Am"),
                   row(2, "B", 1, 1000, 1000, "done", 90.0, "C"),
                   row(3, "C", 0, 2000, 1000, "done", 100.0, "F#"),
                   row(4, "D", 1, 3000, 1000, "done", 112.0, std::nullopt)},
                  {}},
        CheckCase{
            "ChecksComeInOrder",
            {row(1, "A", 0, 0, 5000, "pending", 100.0, "Am"),
             row(2, "B", 0, 1000, 5000, "done", 150.0, "F#")},
            {"error@1: \"A\" — not yet scanned", std::string("error@2: \"A\" and \"B\"") + kOverlap,
             std::string("warning@2: \"A\" -> \"B\"") + kNoBasis}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(SetPlanCheckCommand, ValidatesTheSavedLiveItems) {
  test::LibraryCalls lib;
  const int64_t minute =
      lib.add_track({.title = "Minute", .duration_ms = 60000, .bpm = 124.0, .key = "Am"});
  // No title, tempo or key is given, so this track appears as "(untitled)" and offers no basis for
  // a transition on either side of it.
  const int64_t pending = lib.add_track({.duration_ms = 30000, .hash_state = "pending"});
  // The quotes inside the title must survive both the message and the JSON escaping.
  const int64_t failed =
      lib.add_track({.title = "Lost \"one\"", .duration_ms = 30000, .hash_state = "failed"});
  const std::string plan = lib.ok("create_set_plan", R"({"name":"P"})");
  EXPECT_EQ(lib.ok("validate_set_plan", R"({"planId":)" + plan + "}"),
            R"({"itemCount":0,"issues":[]})");

  // Builds one item with neutral gain and EQ, since the check's expected issues turn only on
  // track, deck and start.
  auto it = [](int64_t track, int64_t deck, int64_t start) {
    return R"({"trackId":)" + std::to_string(track) + R"(,"deck":)" + std::to_string(deck) +
           R"(,"startMs":)" + std::to_string(start) +
           R"(,"gainDb":0,"eqLowDb":0,"eqMidDb":0,"eqHighDb":0})";
  };
  // An earlier save's items are tombstoned and take no part.
  ASSERT_EQ(lib.ok("save_set_plan_items",
                   R"({"planId":)" + plan + R"(,"items":[)" + it(failed, 0, 0) + "]}"),
            "null");
  // The items are sent out of start order, with 10 after 59999, so the expected answer also proves
  // the sorting. The last start is the largest int64_t value, which must pass through JSON and the
  // database unchanged.
  ASSERT_EQ(
      lib.ok("save_set_plan_items", R"({"planId":)" + plan + R"(,"items":[)" + it(minute, 0, 0) +
                                        "," + it(pending, 0, 59999) + "," + it(failed, 1, 10) +
                                        "," + it(minute, 0, 9223372036854775807) + "]}"),
      "null");
  std::vector<std::string> ids;
  {
    // The inner block releases the database guard before the next command runs.
    auto g = lib.db().lock();
    ASSERT_TRUE(g.ok());
    // All four starts differ, so this order is definite and ids[n] matches the n-th row the check
    // sees.
    auto s = g->conn().prepare(
        "SELECT id FROM set_plan_item WHERE deleted_at IS NULL ORDER BY start_ms");
    ASSERT_TRUE(s.ok());
    while (s->step().value()) ids.push_back(s->text(0));
  }
  ASSERT_EQ(ids.size(), 4u);  // rows: minute@0, failed@10 (B), pending@59999, minute@max
  // File errors come first, then overlaps, then warnings. The only overlap is on deck 0, where 0 +
  // 60000 passes 59999; the failed item between them in time is on deck 1 and does not separate
  // the pair.
  EXPECT_EQ(
      lib.ok("validate_set_plan", R"({"planId":)" + plan + "}"),
      R"({"itemCount":4,"issues":[)"
      R"({"severity":"error","message":"\"Lost \"one\"\" — file not resolved — scan library or check the drive","itemId":)" +
          ids[1] +
          R"(},{"severity":"error","message":"\"(untitled)\" — not yet scanned","itemId":)" +
          ids[2] +
          R"(},{"severity":"error","message":"\"Minute\" and \"(untitled)\" overlap on the same deck — not something one deck can play","itemId":)" +
          ids[2] +
          R"(},{"severity":"warning","message":"\"Minute\" -> \"Lost \"one\"\" — no harmonic or tempo basis for a smooth transition","itemId":)" +
          ids[1] +
          R"(},{"severity":"warning","message":"\"Lost \"one\"\" -> \"(untitled)\" — no harmonic or tempo basis for a smooth transition","itemId":)" +
          ids[2] +
          R"(},{"severity":"warning","message":"\"(untitled)\" -> \"Minute\" — no harmonic or tempo basis for a smooth transition","itemId":)" +
          ids[3] + "}]}");

  // A tombstoned plan is checked like a live one; a missing plan is empty.
  ASSERT_EQ(lib.ok("delete_set_plan", R"({"planId":)" + plan + "}"), "null");
  // rfind with position 0 can match only at the start, so this is a prefix test: the same four
  // items are counted and at least one issue is present.
  EXPECT_EQ(lib.ok("validate_set_plan", R"({"planId":)" + plan + "}")
                .rfind(R"({"itemCount":4,"issues":[{)", 0),
            0u);
  EXPECT_EQ(lib.ok("validate_set_plan", R"({"planId":404})"), R"({"itemCount":0,"issues":[]})");
  // A numeric string is refused rather than converted to an id.
  EXPECT_EQ(lib.err("validate_set_plan", R"({"planId":"1"})"),
            "invalid args `planId` for command `validate_set_plan`: invalid type: string \"1\", "
            "expected i64");
}

}  // namespace
}  // namespace vesko
