// Similar tracks: the tempo window, compatible keys, order and limits.

#include "similarity/similar_tracks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/command.hpp"
#include "support/crate_fixture.hpp"

namespace vesko {
namespace {

using testing::CrateLibrary;
using testing::TrackSpec;

// Checks which tracks similar_tracks answers for a seed track, and in what order, against a
// library built afresh in each test. The tests add tracks through CrateLibrary, call
// similar_tracks with the seed's id, and mostly compare the ids in answer order. The last test
// also runs the command of the same name, to see the JSON text. A failed result turns into an
// empty list in ids, so a test that expects no matches has to check ok() itself.
std::vector<int64_t> ids(const Result<std::vector<TrackRow>>& r) {
  std::vector<int64_t> out;
  if (!r.ok()) return out;
  for (const TrackRow& row : r.value()) out.push_back(row.id);
  return out;
}

// The window is 6% either way: 120 - 7.2 = 112.8 and 120 + 7.2 = 127.2. The seed has no key, so
// the key C given to the others cannot bring them in.
TEST(SimilarTracks, TempoWindowIncludesBothEnds) {
  CrateLibrary lib;
  const int64_t seed = lib.track({"seed", "s", std::nullopt, 120.0, std::nullopt});
  auto t = [&](double bpm) { return lib.track({"t", "a", std::nullopt, bpm, "C"}); };
  const int64_t low_edge = t(112.8);
  t(112.7);
  const int64_t high_edge = t(127.2);
  t(127.3);
  auto found = ids(similar_tracks(lib.db(), seed));
  // Both edges lie 7.2 from the seed, so their order in the answer is left out of the check.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int64_t>{low_edge, high_edge}));
}

TEST(SimilarTracks, BothAxesFirstThenByTempoDistance) {
  CrateLibrary lib;
  const int64_t seed = lib.track({"seed", "s", std::nullopt, 120.0, "Am"});
  auto t = [&](std::optional<double> bpm, std::optional<std::string> key) {
    return lib.track({"t", "a", std::nullopt, bpm, key});
  };
  const int64_t both_far = t(126.0, "Em");
  // 90 is far outside 112.8 to 127.2, so the key alone brings this track in.
  const int64_t key_only = t(90.0, "C");
  const int64_t both_near = t(120.5, "Dm");
  const int64_t key_no_bpm = t(std::nullopt, "Am");  // its BPM counts as 0
  const int64_t near = t(121.0, std::nullopt);
  const int64_t lowercase = t(120.0, "am");  // on tempo; "am" is no key text
  t(50.0, "A minor");                        // neither
  t(150.0, "G");                             // neither: G is not among Am's keys
  // On tempo and in key, this track would come first if its tombstone were ignored.
  TrackSpec gone{"gone", "a", std::nullopt, 120.0, "Am"};
  gone.deleted_at = 3;
  lib.track(gone);
  TrackSpec bare{"bare"};
  bare.analysis = false;
  lib.track(bare);

  // The two double matches lead with distances 0.5 and 6. Matches on one axis follow in a single
  // run by distance, whichever axis it was: 0, 1, 30, then 120 for the BPM counted as 0.
  EXPECT_EQ(ids(similar_tracks(lib.db(), seed)),
            (std::vector<int64_t>{both_near, both_far, lowercase, near, key_only, key_no_bpm}));
}

TEST(SimilarTracks, UsesOnlyTheAxesTheSeedHas) {
  CrateLibrary lib;
  const int64_t fast = lib.track({"fast", "a", std::nullopt, 128.0, "Em"});
  const int64_t slow = lib.track({"slow", "a", std::nullopt, 90.0, "C"});
  const int64_t unknown = lib.track({"unknown", "a", std::nullopt, std::nullopt, "Dm"});
  const int64_t odd = lib.track({"odd", "a", std::nullopt, 125.0, "Abm"});

  // A key and no BPM: key matches by their own BPM, ascending, none first.
  const int64_t key_seed = lib.track({"k", "a", std::nullopt, std::nullopt, "Am"});
  EXPECT_EQ(ids(similar_tracks(lib.db(), key_seed)), (std::vector<int64_t>{unknown, slow, fast}));
  // A BPM and a key that does not parse: tempo only.
  const int64_t odd_seed = lib.track({"o", "a", std::nullopt, 124.0, "Abm"});
  // Around 124 the window is 116.56 to 131.44, so 125 and 128 match at distances 1 and 4 while 90
  // stays out.
  EXPECT_EQ(ids(similar_tracks(lib.db(), odd_seed)), (std::vector<int64_t>{odd, fast}));
  // Neither, or only a key that does not parse: nothing.
  const int64_t none_seed = lib.track({"n", "a", std::nullopt, std::nullopt, std::nullopt});
  const int64_t odd_only = lib.track({"oo", "a", std::nullopt, std::nullopt, "Abm"});
  // An empty answer here is a success, unlike the missing analysis row below, which is an error.
  for (int64_t s : {none_seed, odd_only}) {
    auto r = similar_tracks(lib.db(), s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
  }
  // No analysis row at all.
  TrackSpec bare{"bare"};
  bare.analysis = false;
  auto missing = similar_tracks(lib.db(), lib.track(bare));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST(SimilarTracks, AnswersTheBestFifty) {
  CrateLibrary lib;
  lib.exec("BEGIN");
  const int64_t seed = lib.track({"seed", "a", std::nullopt, 100.0, std::nullopt});
  std::vector<int64_t> want;
  for (int i = 0; i < 60; ++i) {
    // Distances 0.05, 0.10, ... alternately above and below the seed.
    double d = 0.05 * (i + 1);
    // The largest distance is 0.05 * 60 = 3, inside the window of 6, so the limit of fifty is what
    // drops the last ten.
    const int64_t id = lib.track({"t", "a", std::nullopt, i % 2 ? 100.0 - d : 100.0 + d, "C"});
    if (i < 50) want.push_back(id);
  }
  // One cue of the default kind and one memory cue: hot_cues must come out as 1, so the memory cue
  // is not counted.
  lib.cue(want[0]);
  lib.cue(want[0], "memory");
  lib.exec("COMMIT");

  AppStates states;
  states.db = lib.shared_db();
  auto args = parse_json(R"({"trackId":)" + std::to_string(seed) + "}");
  Reply r = command_table().find("similar_tracks")->run(states, &args.value());
  ASSERT_TRUE(r.ok) << r.text;
  auto rows = similar_tracks(lib.db(), seed);
  EXPECT_EQ(ids(rows), want);
  EXPECT_EQ(rows->front().hot_cues, 1);
  EXPECT_EQ(r.text.substr(0, 2), "[{");
  EXPECT_NE(r.text.find("\"hot_cues\":1,"), std::string::npos);
}

}  // namespace
}  // namespace vesko
