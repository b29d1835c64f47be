// Harmonic ordering: the chain and its reversals, pins, the preview's refusals
// and writing an order back.

#include "harmonize/harmonize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harmonize/transition_tier.hpp"
#include "lib/command.hpp"
#include "support/crate_fixture.hpp"
#include "support/db_query.hpp"

namespace vesko {
namespace {

using testing::CrateLibrary;
using testing::TrackSpec;

// Entries with ids 1.. and the given keys, no BPMs: compatible keys give
// tier 1, all others tier 3.
std::vector<HarmonizeTrack> keyed(const std::vector<const char*>& keys) {
  std::vector<HarmonizeTrack> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    HarmonizeTrack t;
    // Ids are the index plus one, so a test can find an entry again as e[id - 1].
    t.id = static_cast<int64_t>(i + 1);
    // A null pointer leaves the track without a key.
    if (keys[i]) t.key = keys[i];
    out.push_back(t);
  }
  return out;
}

std::vector<int64_t> order_ids(const std::vector<std::pair<int64_t, std::optional<uint8_t>>>& o) {
  std::vector<int64_t> out;
  for (const auto& [id, tier] : o) out.push_back(id);
  return out;
}

// The function returns pairs of track id and tier from the previous track. Each row checks the
// final order, then works out every tier again from the two neighbours.
TEST(HarmonizeOrder, ChainsByLowestTierThenReversesSegments) {
  // C F# G Am D. The greedy chain is C G D F# Am (tiers 1 1 3 3); reversing
  // the first four gives F# D G C Am (3 1 1 1).
  const auto e = keyed({"C", "F#", "G", "Am", "D"});
  struct Case {
    const char* name;
    std::optional<int64_t> first, last;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"no pins", std::nullopt, std::nullopt, {2, 5, 3, 1, 4}},
      // Am pinned first, C pinned last: chain Am F# G D C, then D and G swap.
      {"both pinned", 4, 1, {4, 2, 5, 3, 1}},
      {"ids not in the crate", 77, 88, {2, 5, 3, 1, 4}},
      // The same track pinned at both ends comes first; no reversal moves the last place.
      {"one track at both ends", 3, 3, {3, 1, 4, 2, 5}},
  };
  for (const Case& c : cases) {
    auto order = harmonize_order(e, c.first, c.last);
    EXPECT_EQ(order_ids(order), c.want) << c.name;
    ASSERT_EQ(order.size(), e.size());
    // Tiers must belong to the final order, not to the greedy chain. Without pins, F# has tier 3
    // in the chain C G D F# Am, but the reversal puts it first, where it has no previous track and
    // so no tier.
    EXPECT_FALSE(order[0].second) << c.name;
    for (size_t k = 1; k < order.size(); ++k) {
      const auto& a = e[order[k - 1].first - 1];
      const auto& b = e[order[k].first - 1];
      EXPECT_EQ(order[k].second, transition_tier(a.bpm, a.key, b.bpm, b.key)) << c.name;
    }
  }
}

TEST(HarmonizeOrder, TiesKeepCrateOrderAndPinsMoveOnlyThePinnedTrack) {
  // Without keys or BPMs every pair has the same tier, so no choice or reversal is better than
  // another, and only crate order and pins decide the result.
  const auto e = keyed({nullptr, nullptr, nullptr, nullptr, nullptr});
  struct Case {
    std::optional<int64_t> first, last;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {1, 2, 3, 4, 5}},
      {std::nullopt, 3, {1, 2, 4, 5, 3}},
      // The chain starts at the first entry even when it is the pinned last track.
      {std::nullopt, 1, {1, 2, 3, 4, 5}},
      {4, std::nullopt, {4, 1, 2, 3, 5}},
      {4, 2, {4, 1, 3, 5, 2}},
  };
  for (const Case& c : cases) {
    // A missing pin prints as 0, which is no track's id here.
    EXPECT_EQ(order_ids(harmonize_order(e, c.first, c.last)), c.want)
        << c.first.value_or(0) << "," << c.last.value_or(0);
  }
  // With a single track, pinning it at both ends must neither drop it nor list it twice.
  const auto one = keyed({"Am"});
  for (auto pin : {std::optional<int64_t>(), std::optional<int64_t>(1)}) {
    auto o = harmonize_order(one, pin, pin);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].first, 1);
    EXPECT_FALSE(o[0].second);
  }
  EXPECT_TRUE(harmonize_order({}, std::nullopt, std::nullopt).empty());
}

class HarmonizeCrate : public ::testing::Test {
 protected:
  // The commands and the fixture share one database, so a command sees the rows that lib_ has
  // written.
  HarmonizeCrate() { states_.db = lib_.shared_db(); }

  // Runs a command by its registered name with JSON arguments, so that argument parsing and the
  // exact reply text are tested along with the work itself. An unknown name fails the test and
  // gives an error reply, so the null entry is not used.
  Reply call(const std::string& name, const std::string& args_json) {
    const CommandEntry* entry = command_table().find(name);
    EXPECT_NE(entry, nullptr) << name;
    if (!entry) return Reply::error("no entry");
    auto args = parse_json(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return entry->run(states_, &args.value());
  }

  // A list crate of `live` live entries, plus tombstoned entries and an entry
  // of a tombstoned track, which never count.
  int64_t crate_of(int live) {
    const int64_t c = lib_.crate("c" + std::to_string(++crates_));
    // One transaction for all inserts, so that a crate of 200 entries does not commit once per
    // row.
    lib_.exec("BEGIN");
    for (int i = 0; i < live; ++i) {
      lib_.entry(c, lib_.track({"t" + std::to_string(i)}), order(i));
    }
    // These two rows sort after the live ones. With live = 0 the crate still holds two rows, yet
    // must count as empty.
    lib_.entry(c, lib_.track({"gone entry"}), "a999998", 5);
    TrackSpec gone{"gone track"};
    gone.deleted_at = 5;
    lib_.entry(c, lib_.track(gone), "a999999");
    lib_.exec("COMMIT");
    return c;
  }

  // Pads the number to six digits so that text order equals number order: 9 gives "a000009" and 10
  // gives "a000010". The number must not be negative or have more than six digits, because 6 -
  // d.size() is unsigned.
  static std::string order(int i) {
    std::string d = std::to_string(i);
    return "a" + std::string(6 - d.size(), '0') + d;
  }

  // Gives one "track|rank|updated_by" text per entry, tombstoned ones included. Sorting by id and
  // not by rank keeps each entry at the same index, so a comparison shows which row changed.
  std::vector<std::string> ranks(int64_t crate) {
    auto g = lib_.db().lock();
    return test::query_rows(g->conn(),
                            "SELECT track_id, rank, updated_by FROM playlist_item WHERE "
                            "playlist_id = " +
                                std::to_string(crate) + " ORDER BY id");
  }

  CrateLibrary lib_;
  AppStates states_;
  int crates_ = 0;
};

TEST_F(HarmonizeCrate, PreviewRefusesInTheOrderOfItsChecks) {
  const int64_t missing = 4242;
  // Deleted and smart at once: the expected "Crate not found." shows that deletion is checked
  // before the kind.
  const int64_t deleted = lib_.crate("gone", "smart", "a000000");
  lib_.exec("UPDATE playlist SET deleted_at = 3 WHERE id = " + std::to_string(deleted));
  // This crate has no entries, yet must be refused for its kind, so the kind is checked before
  // emptiness.
  const int64_t smart = lib_.crate("s", "smart", "a000001", std::nullopt, "{}");
  const int64_t folder = lib_.crate("f", "folder", "a000002");
  // With an entry in it, the folder can only be refused for its kind, not for being empty.
  lib_.entry(folder, lib_.track({"in a folder"}), "a000000");
  const int64_t empty = crate_of(0);
  // 201 and 200 live entries lie on either side of the limit. The crate of 200 has 202 rows in
  // all, so it would be refused if the tombstoned ones counted.
  const int64_t over = crate_of(201);
  const int64_t full = crate_of(200);

  const std::string kind_text = " crate, which has no fixed track order to reorder.";
  struct Case {
    int64_t crate;
    std::string error;  // empty: answers
  };
  const Case cases[] = {
      {missing, "Crate not found."},
      {deleted, "Crate not found."},
      {smart, "Harmonize only works on regular crates — this is a smart" + kind_text},
      {folder, "Harmonize only works on regular crates — this is a folder" + kind_text},
      {empty, "This crate has no tracks to harmonize."},
      {over,
       "Harmonize works on one set at a time — this crate has 201 tracks, over the 200-track "
       "limit. Narrow it down first."},
      {full, ""},
  };
  for (const Case& c : cases) {
    auto r = harmonize_preview(lib_.db(), c.crate, std::nullopt, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size(), 200u);
    } else {
      ASSERT_FALSE(r.ok()) << c.crate;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(HarmonizeCrate, PreviewAnswersStepsWithPinsAndChangesNothing) {
  const int64_t c = lib_.crate("set");
  const int64_t a = lib_.track({"Alpha", "x", std::nullopt, 120.0, "Am"});
  const int64_t b = lib_.track({"Beta", std::nullopt, std::nullopt, 150.0, "F#"});
  const int64_t d = lib_.track({std::nullopt, "y", std::nullopt, 124.0, "C"});
  lib_.entry(c, a, "a000000");
  lib_.entry(c, b, "a000001");
  lib_.entry(c, d, "a000002");
  // Compared again after both previews, one through the command and one called directly, to show
  // that neither wrote anything.
  const auto before = ranks(c);

  // Beta is pinned first, and null leaves the last place free. Alpha follows with tier 3, then the
  // untitled track with tier 0: 120 to 124 BPM, Am to C.
  Reply r = call("harmonize_preview", R"({"playlistId":)" + std::to_string(c) + R"(,"lockFirst":)" +
                                          std::to_string(b) + R"(,"lockLast":null})");
  ASSERT_TRUE(r.ok) << r.text;
  // Comparing the whole text fixes the field order, null for a missing title or artist, and the
  // decimal in 150.0.
  EXPECT_EQ(r.text, "[{\"id\":" + std::to_string(b) +
                        ",\"title\":\"Beta\",\"artist\":null,\"bpm\":150.0,\"key\":\"F#\","
                        "\"tierFromPrevious\":null},{\"id\":" +
                        std::to_string(a) +
                        ",\"title\":\"Alpha\",\"artist\":\"x\",\"bpm\":120.0,\"key\":\"Am\","
                        "\"tierFromPrevious\":3},{\"id\":" +
                        std::to_string(d) +
                        ",\"title\":null,\"artist\":\"y\",\"bpm\":124.0,\"key\":\"C\","
                        "\"tierFromPrevious\":0}]");
  // Pinning Alpha last keeps it there although C would follow it best.
  auto pinned = harmonize_preview(lib_.db(), c, d, a);
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  // The size must be certain before the entries are indexed. With both ends pinned, Beta can only
  // be in the middle.
  ASSERT_EQ(pinned->size(), 3u);
  EXPECT_EQ((*pinned)[0].id, d);
  EXPECT_EQ((*pinned)[2].id, a);
  EXPECT_EQ(ranks(c), before);
}

TEST_F(HarmonizeCrate, ApplyWritesOrderTextsInOneTransaction) {
  const int64_t c = lib_.crate("set");
  const int64_t smart = lib_.crate("s", "smart", "a000001");
  const int64_t t1 = lib_.track({"one"}), t2 = lib_.track({"two"}), t3 = lib_.track({"three"});
  // Never added to the crate, to show what an id without an entry does to the numbering.
  const int64_t outsider = lib_.track({"outsider"});
  lib_.entry(c, t1, "a000000");
  lib_.entry(c, t2, "a000001");
  lib_.entry(c, t1, "a000002");      // t1 listed twice
  lib_.entry(c, t3, "a000003", 9);   // tombstoned entry keeps its text
  lib_.entry(smart, t2, "a000000");  // another crate is untouched

  // The rank comes from the position in the list: t2 gets a000000, the outsider uses up position 1
  // without a row to write, and t1 gets a000002.
  Reply r = call("harmonize_apply", R"({"playlistId":)" + std::to_string(c) +
                                        R"(,"orderedTrackIds":[)" + std::to_string(t2) + "," +
                                        std::to_string(outsider) + "," + std::to_string(t1) + "]}");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  const std::string s1 = std::to_string(t1), s2 = std::to_string(t2), s3 = std::to_string(t3);
  // Both entries of t1 get the same text. The second already had a000002, but its updated_by
  // changes from import to harmonize, while the tombstoned t3 keeps both values.
  EXPECT_EQ(ranks(c),
            (std::vector<std::string>{s1 + "|a000002|harmonize", s2 + "|a000000|harmonize",
                                      s1 + "|a000002|harmonize", s3 + "|a000003|import"}));
  EXPECT_EQ(ranks(smart), (std::vector<std::string>{s2 + "|a000000|import"}));

  // A failure part-way leaves the whole old order in place.
  lib_.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON playlist_item WHEN new.track_id = " + s2 +
            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Read once the trigger exists, so the only thing between the two readings is the failing call.
  const auto before = ranks(c);
  // Only t2 sets off the trigger. Position 0 would change t1 from a000002 to a000000, so a t1
  // update that outlived the abort would show in the comparison below.
  auto failed = harmonize_apply(lib_.db(), c, {t1, t2});
  ASSERT_FALSE(failed.ok());
  // The text given to RAISE comes back unchanged as the error.
  EXPECT_EQ(failed.error(), "refused by test");
  EXPECT_EQ(ranks(c), before);
  // The lock is free and the connection out of the transaction.
  lib_.exec("DROP TRIGGER refuse");
  // The list leaves out t2, which still has a live entry; an incomplete list is accepted.
  ASSERT_TRUE(harmonize_apply(lib_.db(), c, {t1}).ok());

  // One fractional id makes the whole argument invalid, although the first id is a proper integer.
  // The message names the argument and quotes the bad value.
  Reply bad = call("harmonize_apply", R"({"playlistId":1,"orderedTrackIds":[1,2.5]})");
  EXPECT_EQ(bad.text,
            "invalid args `orderedTrackIds` for command `harmonize_apply`: invalid type: floating "
            "point `2.5`, expected i64");
}

}  // namespace
}  // namespace vesko
