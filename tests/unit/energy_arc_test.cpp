// Energy-arc ordering: the three shapes, unrated tracks, the preview's
// refusals and writing an order back.

#include "energy_arc/energy_arc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/command.hpp"
#include "support/crate_fixture.hpp"
#include "support/db_query.hpp"

namespace vesko {
namespace {

using testing::CrateLibrary;
using testing::TrackSpec;

using Entries = std::vector<std::pair<std::optional<int64_t>, int64_t>>;

// Ids 1.. with the given energies (0 for unrated).
Entries rated(const std::vector<int64_t>& energies) {
  Entries out;
  for (size_t i = 0; i < energies.size(); ++i) {
    // Declared inside the loop so that it starts empty for each track. {0, 7} becomes (none, 1)
    // and (7, 2): ids follow position, and 0 is only this helper's mark for unrated.
    std::optional<int64_t> e;
    if (energies[i] != 0) e = energies[i];
    out.emplace_back(e, static_cast<int64_t>(i + 1));
  }
  return out;
}

// For the peak shape, rank the rated tracks in ascending order: ranks with the same parity as the
// count climb to the top one, then the others descend. With energies 3 8 5 1 9 the ascending ids
// are 4 1 3 2 5; ranks 1 3 5 then 4 2 pick ids 4 3 5 2 1. Cool-down is the ascending order
// reversed, which is why equal energies come out as 2, 1.
TEST(EnergyArcOrder, ArrangesRatedTracksByShapeAndUnratedInCrateOrder) {
  struct Case {
    std::vector<int64_t> energies;
    ArcShape shape;
    std::vector<int64_t> rated, unrated;
  };
  const Case cases[] = {
      // Energies 3 8 5 1 9.
      {{3, 8, 5, 1, 9}, ArcShape::Build, {4, 1, 3, 2, 5}, {}},
      {{3, 8, 5, 1, 9}, ArcShape::CoolDown, {5, 2, 3, 1, 4}, {}},
      {{3, 8, 5, 1, 9}, ArcShape::Peak, {4, 3, 5, 2, 1}, {}},
      // Equal energies: stable ascending, reversed for cool-down and peak.
      {{5, 5}, ArcShape::Build, {1, 2}, {}},
      {{5, 5}, ArcShape::CoolDown, {2, 1}, {}},
      {{5, 5}, ArcShape::Peak, {2, 1}, {}},
      // Peak by rank for 1 to 6 rated tracks (energy = rank here).
      {{1}, ArcShape::Peak, {1}, {}},
      {{1, 2}, ArcShape::Peak, {2, 1}, {}},
      {{1, 2, 3}, ArcShape::Peak, {1, 3, 2}, {}},
      {{1, 2, 3, 4}, ArcShape::Peak, {2, 4, 3, 1}, {}},
      {{1, 2, 3, 4, 5}, ArcShape::Peak, {1, 3, 5, 4, 2}, {}},
      {{1, 2, 3, 4, 5, 6}, ArcShape::Peak, {2, 4, 6, 5, 3, 1}, {}},
      // Unrated tracks stay out of the arc, in crate order.
      {{0, 7, 0, 2, 0}, ArcShape::Build, {4, 2}, {1, 3, 5}},
      {{0, 0}, ArcShape::Peak, {}, {1, 2}},
      // Energies compare as signed integers.
      {{-3, 12, 0}, ArcShape::CoolDown, {2, 1}, {3}},
  };
  for (const Case& c : cases) {
    ArcOrder o = order_energy_arc(rated(c.energies), c.shape);
    EXPECT_EQ(o.rated, c.rated) << static_cast<int>(c.shape) << " " << c.energies.size();
    EXPECT_EQ(o.unrated, c.unrated);
  }
}

class EnergyArcCrate : public ::testing::Test {
 protected:
  // Commands run on `states_`, so it shares the library's database; rows written through `lib_`
  // are then visible to them.
  EnergyArcCrate() { states_.db = lib_.shared_db(); }

  // Runs a command by its registered name with JSON arguments, so argument checks and reply text
  // are tested along with the logic. A missing entry is reported and turned into an error reply,
  // because the pointer is needed below.
  Reply call(const std::string& name, const std::string& args_json) {
    const CommandEntry* entry = command_table().find(name);
    EXPECT_NE(entry, nullptr) << name;
    if (!entry) return Reply::error("no entry");
    auto args = parse_json(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return entry->run(states_, &args.value());
  }

  int64_t add(int64_t crate, const std::string& title, std::optional<int64_t> energy, int rank) {
    TrackSpec t{title};
    t.energy = energy;
    const int64_t id = lib_.track(t);
    std::string d = std::to_string(rank);
    // Zero-padding to six digits makes text order agree with numeric order: 3 gives "a000003" and
    // 12 gives "a000012". The rank must not be negative or longer than six digits, or the padding
    // length would be wrong.
    lib_.entry(crate, id, "a" + std::string(6 - d.size(), '0') + d);
    return id;
  }

  // Declared before `states_`, so it is built first and destroyed last.
  CrateLibrary lib_;
  AppStates states_;
};

TEST_F(EnergyArcCrate, PreviewListsTheArcThenTheUnratedTracks) {
  const int64_t c = lib_.crate("mix");
  // Ranks out of insertion order: crate order is by rank text.
  const int64_t u1 = add(c, "u1", std::nullopt, 3);
  const int64_t hi = add(c, "hi", 9, 1);
  const int64_t lo = add(c, "lo", 2, 0);
  const int64_t u2 = add(c, "u2", std::nullopt, 5);
  const int64_t mid = add(c, "mid", 6, 4);
  // Its rank falls between live entries, so if the tombstone were ignored it would show up in the
  // steps compared below.
  lib_.entry(c, lib_.track({"dropped"}), "a000002", 4);  // tombstoned entry

  struct Case {
    const char* shape;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"build", {lo, mid, hi, u1, u2}},
      {"coolDown", {hi, mid, lo, u1, u2}},
      {"peak", {lo, hi, mid, u1, u2}},
  };
  for (const Case& k : cases) {
    Reply r = call("energy_arc_preview",
                   R"({"playlistId":)" + std::to_string(c) + R"(,"shape":")" + k.shape + "\"}");
    ASSERT_TRUE(r.ok) << r.text;
    // The reply is compared as whole text, so key order, spacing and explicit nulls are part of
    // what is checked. The artist is null because add() sets none.
    std::string want = "{\"steps\":[";
    for (size_t i = 0; i < k.want.size(); ++i) {
      const int64_t id = k.want[i];
      const char* title = id == lo    ? "lo"
                          : id == mid ? "mid"
                          : id == hi  ? "hi"
                          : id == u1  ? "u1"
                                      : "u2";
      const char* energy = id == lo ? "2" : id == mid ? "6" : id == hi ? "9" : "null";
      want += std::string(i ? "," : "") + "{\"id\":" + std::to_string(id) + ",\"title\":\"" +
              title + "\",\"artist\":null,\"energy\":" + energy + "}";
    }
    want += "],\"unratedCount\":2}";
    EXPECT_EQ(r.text, want) << k.shape;
  }

  Reply no_shape = call("energy_arc_preview", R"({"playlistId":)" + std::to_string(c) + "}");
  EXPECT_EQ(no_shape.text,
            "invalid args `shape` for command `energy_arc_preview`: command energy_arc_preview "
            "missing required key shape");
  // Shape names are case-sensitive: "Peak" is refused although "peak" is valid.
  Reply wrong = call("energy_arc_preview", R"({"playlistId":1,"shape":"Peak"})");
  EXPECT_EQ(wrong.text,
            "invalid args `shape` for command `energy_arc_preview`: unknown variant `Peak`, "
            "expected one of `build`, `peak`, `coolDown`");
}

TEST_F(EnergyArcCrate, PreviewRefusesWhatItCannotOrderAndHasNoSizeLimit) {
  const int64_t gone = lib_.crate("gone");
  // The row stays in the table with a deletion time, and must give the same message as id 999,
  // which was never created.
  lib_.exec("UPDATE playlist SET deleted_at = 1 WHERE id = " + std::to_string(gone));
  const int64_t smart = lib_.crate("s", "smart", "a000001");
  const int64_t folder = lib_.crate("f", "folder", "a000002");
  const int64_t empty = lib_.crate("e", "list", "a000003");
  // The crate called empty does have an entry, but its only track is deleted, so it must count as
  // having none.
  TrackSpec deleted{"deleted"};
  deleted.deleted_at = 3;
  lib_.entry(empty, lib_.track(deleted), "a000000");
  const int64_t big = lib_.crate("big", "list", "a000004");
  lib_.exec("BEGIN");
  // Multiples of 3 from 0 to 498 are unrated, which gives the 167 expected below. The rest get i %
  // 10, so track 10 has energy 0 and still counts as rated, unlike the 0 passed to rated().
  for (int i = 0; i < 500; ++i)
    add(big, "t", i % 3 ? std::optional<int64_t>(i % 10) : std::nullopt, i);
  lib_.exec("COMMIT");

  const std::string tail = " crate, which has no fixed track order to reorder.";
  const std::pair<int64_t, std::string> refusals[] = {
      {999, "Crate not found."},
      {gone, "Crate not found."},
      {smart, "Energy-arc planning only works on regular crates — this is a smart" + tail},
      {folder, "Energy-arc planning only works on regular crates — this is a folder" + tail},
      {empty, "This crate has no tracks to plan an arc for."},
  };
  for (const auto& [crate, text] : refusals) {
    // Called directly rather than by command name, so the error is checked at its source.
    auto r = energy_arc_preview(lib_.db(), crate, ArcShape::Peak);
    ASSERT_FALSE(r.ok()) << crate;
    EXPECT_EQ(r.error(), text);
  }
  auto r = energy_arc_preview(lib_.db(), big, ArcShape::Build);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->steps.size(), 500u);
  EXPECT_EQ(r->unrated_count, 167u);
}

TEST_F(EnergyArcCrate, ApplyRanksEntriesInOneTransaction) {
  const int64_t c = lib_.crate("mix");
  const int64_t a = add(c, "a", 1, 0), b = add(c, "b", 2, 1), d = add(c, "d", 3, 2);
  lib_.entry(c, a, "a000003");  // a listed twice
  // A track's position in the list becomes its rank: d gets a000000 and both entries of a get
  // a000001. b is not listed, so it keeps its old rank and its "import" mark, even though it now
  // ties with a. The unknown id 777 is passed over without an error.
  ASSERT_TRUE(energy_arc_apply(lib_.db(), c, {d, a, 777}).ok());
  // Rows come back by entry id, not by rank, so the expected lines stay in insertion order: a, b,
  // d, a. The lock is released when the lambda returns, before the next command needs the
  // database.
  auto rows = [&] {
    auto g = lib_.db().lock();
    return test::query_rows(g->conn(),
                            "SELECT track_id, rank, updated_by FROM playlist_item "
                            "ORDER BY id");
  };
  const std::string sa = std::to_string(a), sb = std::to_string(b), sd = std::to_string(d);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{sa + "|a000001|energy_arc", sb + "|a000001|import",
                                      sd + "|a000000|energy_arc", sa + "|a000001|energy_arc"}));

  // Makes any update of b's entry fail. The new order a, d, b would also swap the ranks of a and
  // d, so a partly written order would show in the rows; finding them unchanged proves that the
  // whole change was rolled back.
  lib_.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON playlist_item WHEN new.track_id = " + sb +
            " BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto before = rows();
  Reply r =
      call("energy_arc_apply", R"({"playlistId":)" + std::to_string(c) + R"(,"orderedTrackIds":[)" +
                                   sa + "," + sd + "," + sb + "]}");
  EXPECT_FALSE(r.ok);
  // The message raised by the trigger reaches the caller unchanged.
  EXPECT_EQ(r.text, "no");
  EXPECT_EQ(rows(), before);
}

}  // namespace
}  // namespace vesko
