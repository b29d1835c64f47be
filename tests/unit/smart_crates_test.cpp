// Smart crates: criteria as the page sends them, their stored text, the
// tracks they match, paging, and their counts in the crate tree.

#include "smart_crates/smart_crates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/crates.hpp"
#include "lib/command.hpp"
#include "support/crate_fixture.hpp"
#include "support/db_query.hpp"

namespace vesko {
namespace {

using testing::CrateLibrary;
using testing::TrackSpec;

// Tests smart crates from the JSON a page sends to the tracks they answer. Most tests create a
// crate through the command table or create_smart_playlist, read it back with
// smart_playlist_tracks, and compare the page with the count the crate tree shows. Others write
// criteria text straight into the library, to see how stored text is read. The fixture gives each
// test one library, shared by the commands and the direct calls, so both see the same rows. The
// last test needs no library and checks the SQL text and its bound values.
class SmartCrates : public ::testing::Test {
 protected:
  SmartCrates() { states_.db = lib_.shared_db(); }

  // Runs a command by name as the page would, with its arguments as JSON text. An unknown name is
  // recorded as a failure and answered with an error reply, so the null entry is never followed.
  Reply call(const std::string& name, const std::string& args_json) {
    const CommandEntry* entry = command_table().find(name);
    EXPECT_NE(entry, nullptr) << name;
    if (!entry) return Reply::error("no entry");
    auto args = parse_json(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return entry->run(states_, &args.value());
  }

  // Reads the criteria text exactly as the row holds it. A NULL column comes back as the word
  // NULL, and the lock is let go on return.
  std::string stored(int64_t crate_id) {
    auto g = lib_.db().lock();
    return test::query_value(g->conn(),
                             "SELECT COALESCE(smart_query, 'NULL') FROM playlist "
                             "WHERE id = " +
                                 std::to_string(crate_id));
  }

  // The track_count list_playlists gives the root crate with this id.
  int64_t tree_count(int64_t crate_id) {
    // Just the top level of the tree is searched, so a nested crate would be reported as absent.
    // The -1 on failure cannot equal a real count, so the caller's comparison fails too.
    auto tree = list_playlists(lib_.db());
    EXPECT_TRUE(tree.ok()) << tree.error();
    if (!tree.ok()) return -1;
    for (const CrateNode& n : tree.value()) {
      if (n.id == crate_id) return n.track_count;
    }
    ADD_FAILURE() << "crate " << crate_id << " not in the tree";
    return -1;
  }

  std::vector<int64_t> ids(const TrackPage& page) {
    std::vector<int64_t> out;
    for (const TrackRow& r : page.rows) out.push_back(r.id);
    return out;
  }

  CrateLibrary lib_;
  // Declared after lib_, so its handle on the shared database is dropped before the library is
  // torn down.
  AppStates states_;
};

TEST_F(SmartCrates, CriteriaMatchTheirTracks) {
  // Titles sort in the order of the ids, so expected lists are in keyset order.
  TrackSpec a{"A Deep House Anthem", "DJ One", "Techno", 124.0, "Am", 5};
  TrackSpec b{"B Sunrise", "hOuSe Cats", "Ambient", 100.0, "am", 2};
  // B has no play count set, just like A, D and E, yet the neverPlayed case below wants those
  // three without B. The pending hash state is what keeps it out.
  b.hash_state = "pending";
  TrackSpec c{"C Nightfall", "Two", "Tech HOUSE", 128.5, "C", 8};
  c.play_count = 3;
  TrackSpec d{"D Plain", "Three", std::nullopt};
  d.analysis = false;
  // The title serves the wildcard cases: a_c finds "abc" and 0%o finds "0% o". The key has a
  // leading space, so the trimmed criterion "Am" must not match it: the criterion is trimmed, the
  // stored key is not.
  TrackSpec e{"E xabcx 50% off", "Four", "Disco", 90.0, " Am", 9};
  // This track would match several of the house, tempo and key cases, so its absence from the
  // lists shows that tombstones are left out.
  TrackSpec gone{"F Deleted house", "Five", "House", 124.0, "Am", 5};
  gone.deleted_at = 7;
  const int64_t A = lib_.track(a), B = lib_.track(b), C = lib_.track(c), D = lib_.track(d),
                E = lib_.track(e);
  lib_.track(gone);
  lib_.cue(A, "memory");     // A is prepped
  lib_.cue(C, "hot", true);  // C's only cue is tombstoned: unprepped
  // One missing file is enough for missingFiles even when another copy is present. E's dead file
  // does not count as missing.
  lib_.file(D, "missing");
  lib_.file(D, "present");
  lib_.file(E, "dead");
  const std::vector<int64_t> all = {A, B, C, D, E};

  struct Case {
    const char* criteria;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {R"({})", all},
      {R"({"text":null,"bpmMin":null,"unprepped":null})", all},
      // Text in any ASCII case, in the title, the artist or the genre.
      {R"({"text":"  house \n"})", {A, B, C}},
      {R"({"text":"HOUSE"})", {A, B, C}},
      {R"({"text":"   "})", all},
      // The user's % and _ stay wildcards.
      {R"({"text":"a_c"})", {E}},
      {R"({"text":"0%o"})", {E}},
      // Tempo and energy bounds are inclusive; no analysis row fails them all.
      {R"({"bpmMin":124})", {A, C}},
      {R"({"bpmMax":124.0})", {A, B, E}},
      {R"({"bpmMin":125,"bpmMax":120})", {}},
      {R"({"energyMin":5})", {A, C, E}},
      {R"({"energyMin":3,"energyMax":5})", {A}},
      {R"({"energyMax":2})", {B}},
      // The key is trimmed and compared exactly.
      {R"({"key":" Am\t"})", {A}},
      {R"({"key":"am"})", {B}},
      {R"({"key":"  "})", all},
      {R"({"genre":"house"})", {C}},
      {R"({"genre":"o"})", {A, C, E}},
      // Flags: true filters, false is the same as absent.
      {R"({"unprepped":true})", {B, C, D, E}},
      {R"({"unprepped":false})", all},
      {R"({"neverPlayed":true})", {A, D, E}},
      {R"({"neverPlayed":false})", all},
      {R"({"missingFiles":true})", {D}},
      {R"({"missingFiles":false})", all},
      // Conditions combine; key order in the JSON doesn't matter.
      {R"({"bpmMin":124,"text":"house"})", {A, C}},
      {R"({"unprepped":true,"genre":"e","energyMax":8})", {B, C}},
      // The array form, in key order.
      {R"(["house",124,null,null,null,null,null,null,null,null])", {A, C}},
      {R"([null,null,null,null,null,null,null,null,true,null])", {A, D, E}},
      // Keys are case-sensitive; other keys are ignored.
      {R"({"Text":"house","bpm":1,"energyMin":9})", {E}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.criteria);
    // The criteria are spliced in unquoted, as a JSON value, so a case can be an object or an
    // array.
    Reply made =
        call("create_smart_playlist", std::string(R"({"name":"s","criteria":)") + k.criteria + "}");
    ASSERT_TRUE(made.ok) << made.text;
    // On success the reply text is the new crate's id in decimal.
    const int64_t id = std::stoll(made.text);
    auto page = smart_playlist_tracks(lib_.db(), id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(ids(page.value()), k.want);
    // The rows, the page's total and the count in the tree must agree. Five tracks fit on one
    // default page, so the total equals the number of rows here.
    EXPECT_EQ(page->total, static_cast<int64_t>(k.want.size()));
    EXPECT_EQ(tree_count(id), static_cast<int64_t>(k.want.size()));
  }
}

// LIKE reads a pattern only up to a NUL, so a text holding one is matched as
// a whole instead; texts too long for a LIKE pattern are refused at creation.
TEST_F(SmartCrates, TextsWithANulOrTooLongForAPattern) {
  const std::string nul(1, '\0');
  const int64_t A = lib_.track(TrackSpec{"A" + nul + "b", "One", "Pop"});
  const int64_t B = lib_.track(TrackSpec{"Plain", "Two", "x" + nul + "Y"});
  lib_.track(TrackSpec{"Other", "Three", "Rock"});
  // The pattern puts a % on both sides of the text, so 49998 + 2 = 50000 bytes, SQLite's default
  // limit for a LIKE pattern. The messages below give the length of the text without the two
  // signs.
  const std::string long_ok(49998, 'q');
  const int64_t L = lib_.track(TrackSpec{"L" + long_ok, "Four", "Jazz"});

  struct Case {
    std::string criteria;
    std::vector<int64_t> want;  // unused when `error` is set
    std::string error;
  };
  const Case cases[] = {
      {R"({"text":"\u0000"})", {A, B}, ""},
      {R"({"text":" a\u0000B "})", {A}, ""},
      {R"({"text":"\u0000b","genre":"pop"})", {A}, ""},
      {R"({"genre":"\u0000y"})", {B}, ""},
      {R"({"genre":"\u0000"})", {B}, ""},
      {R"({"text":")" + long_ok + R"("})", {L}, ""},
      {R"({"text":")" + long_ok + R"(q"})",
       {},
       "smart crate text is too long: 49999 bytes, at most 49998"},
      {R"({"genre":")" + long_ok + R"(qq"})",
       {},
       "smart crate genre is too long: 50000 bytes, at most 49998"},
  };
  for (const Case& k : cases) {
    // The criteria can run to about 50000 bytes, so the trace shows just the start.
    SCOPED_TRACE(k.criteria.substr(0, 40));
    // Counted before the call, so a refusal can be shown to leave no row behind.
    const int64_t before = lib_.scalar("SELECT count(*) FROM playlist");
    Reply made = call("create_smart_playlist", R"({"name":"s","criteria":)" + k.criteria + "}");
    if (!k.error.empty()) {
      EXPECT_FALSE(made.ok);
      EXPECT_EQ(made.text, k.error);
      EXPECT_EQ(lib_.scalar("SELECT count(*) FROM playlist"), before);
      continue;
    }
    ASSERT_TRUE(made.ok) << made.text;
    const int64_t id = std::stoll(made.text);
    auto page = smart_playlist_tracks(lib_.db(), id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(ids(page.value()), k.want);
    EXPECT_EQ(tree_count(id), static_cast<int64_t>(k.want.size()));
  }
}

TEST_F(SmartCrates, RefusesCriteriaOfTheWrongShape) {
  // The message names the argument and the command before the reason. Criteria that are absent
  // altogether get the same prefix, with a reason of their own.
  const std::string prefix = "invalid args `criteria` for command `create_smart_playlist`: ";
  struct Case {
    const char* criteria;
    std::string error;
  };
  const Case cases[] = {
      {R"({"energyMin":3.5})", "invalid type: floating point `3.5`, expected i64"},
      {R"({"energyMax":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"text":"a","bpmMin":1,"text":"b"})", "duplicate field `text`"},
      {R"({"bpmMin":"120"})", "invalid type: string \"120\", expected f64"},
      {R"({"unprepped":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"key":7})", "invalid type: integer `7`, expected a string"},
      {R"(["house",124])", "invalid length 2, expected struct SmartCriteria with 10 elements"},
      {R"("house")", "invalid type: string \"house\", expected struct SmartCriteria"},
  };
  for (const Case& k : cases) {
    Reply r =
        call("create_smart_playlist", std::string(R"({"name":"s","criteria":)") + k.criteria + "}");
    EXPECT_FALSE(r.ok) << k.criteria;
    EXPECT_EQ(r.text, prefix + k.error) << k.criteria;
  }
  Reply missing = call("create_smart_playlist", R"({"name":"s"})");
  EXPECT_EQ(missing.text,
            "invalid args `criteria` for command `create_smart_playlist`: command "
            "create_smart_playlist missing required key criteria");
  // After eight malformed criteria and one call without any, no crate may have been written.
  auto g = lib_.db().lock();
  EXPECT_EQ(test::query_value(g->conn(), "SELECT COUNT(*) FROM playlist"), "0");
}

TEST_F(SmartCrates, StoresAllTenKeysAndRanksAfterTheLiveRoots) {
  lib_.crate("first", "list", "a000000");
  const int64_t second = lib_.crate("second", "folder", "a000001");
  // A child does not count toward the next root's rank: with two live roots the first smart crate
  // gets a000002, and with three the second gets a000003.
  lib_.crate("child", "list", "a000000", second);

  Reply full = call("create_smart_playlist",
                    "{\"name\":\"  Late  night \",\"criteria\":{\"missingFiles\":false,"
                    "\"text\":\" \xC3\x9cml\xC3\xA4ut \\\"q\\\" \\\\ \\n\\u0001\\u007f\","
                    "\"bpmMin\":120,\"bpmMax\":127.25,\"energyMin\":3,\"key\":\"Am\","
                    "\"neverPlayed\":true,\"other\":[1]}}");
  ASSERT_TRUE(full.ok) << full.text;
  const int64_t id = std::stoll(full.text);
  EXPECT_EQ(stored(id),
            "{\"text\":\" \xC3\x9cml\xC3\xA4ut \\\"q\\\" \\\\ \\n\\u0001\x7f\",\"bpmMin\":120.0,"
            "\"bpmMax\":127.25,\"energyMin\":3,\"energyMax\":null,\"key\":\"Am\",\"genre\":null,"
            "\"unprepped\":null,\"neverPlayed\":true,\"missingFiles\":false}");

  Reply empty = call("create_smart_playlist", R"({"name":"e","criteria":{}})");
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(stored(std::stoll(empty.text)),
            R"({"text":null,"bpmMin":null,"bpmMax":null,"energyMin":null,"energyMax":null,)"
            R"("key":null,"genre":null,"unprepped":null,"neverPlayed":null,"missingFiles":null})");

  auto g = lib_.db().lock();
  // The name is kept as sent, with its outer and double spaces.
  EXPECT_EQ(
      test::query_rows(g->conn(),
                       "SELECT name, kind, parent_id IS NULL, rank, updated_by "
                       "FROM playlist WHERE kind = 'smart' ORDER BY id"),
      (std::vector<std::string>{"  Late  night |smart|1|a000002|user", "e|smart|1|a000003|user"}));
}

// The new rank comes from the number of live roots, not from the highest rank in use. Three roots
// less one deleted leaves two, which gives a000002, the rank r2 already has.
TEST_F(SmartCrates, RankRepeatsAfterARootIsDeleted) {
  lib_.crate("r0", "list", "a000000");
  const int64_t r1 = lib_.crate("r1", "list", "a000001");
  lib_.crate("r2", "list", "a000002");
  ASSERT_TRUE(delete_playlist(lib_.db(), r1).ok());
  auto id = create_smart_playlist(lib_.db(), "s", SmartCriteria{});
  ASSERT_TRUE(id.ok()) << id.error();
  auto g = lib_.db().lock();
  EXPECT_EQ(test::query_value(g->conn(),
                              "SELECT rank FROM playlist WHERE id = " + std::to_string(id.value())),
            "a000002");
}

TEST_F(SmartCrates, StoredCriteriaThatDoNotReadFailThePageAndCountEverything) {
  const int64_t a = lib_.track({"A", "x", "House", 120.0, "Am", 3});
  lib_.track({"B", "y", "Techno", 130.0, "C", 4});
  // Were this tombstoned House track counted, the genre cases would give 2 instead of 1, and the
  // cases that count everything 3 instead of 2.
  TrackSpec dropped{"Z", "z", "House", 120.0, "Am", 3};
  dropped.deleted_at = 5;
  lib_.track(dropped);
  struct Case {
    // No value stands for a NULL column, which reads as criteria without conditions.
    std::optional<std::string> stored;
    std::string error;  // empty: the page answers
    // What the tree shows for the crate. When the text cannot be read the page fails, but the tree
    // still answers and counts both live tracks.
    int64_t count;
  };
  const Case cases[] = {
      {std::nullopt, "", 2},
      {R"(  {"genre":"house"}  )", "", 1},
      {R"(["house",null,null,null,null,null,null,null,null,null])", "", 1},
      {"not json", "parse error at line 1, column 2", 2},
      {R"({"genre":"house"} x)", "parse error at line 1, column 19", 2},
      {R"({"text":1})", "invalid type: integer `1`, expected a string at line 1 column 9", 2},
      {"{\"key\":\"Am\",\n \"key\":\"C\"}", "duplicate field `key` at line 2 column 6", 2},
      {R"({"energyMin":2.5})",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 16", 2},
      // The reader skips a byte-order mark; the place of a fault counts its bytes.
      {"\xEF\xBB\xBF[1, \"x\"]", "invalid type: integer `1`, expected a string at line 1 column 5",
       2},
      {"\xEF\xBB\xBF {\"text\":1}",
       "invalid type: integer `1`, expected a string at line 1 column 13", 2},
      {R"(["a",null])",
       "invalid length 2, expected struct SmartCriteria with 10 elements at line 1 "
       "column 10",
       2},
  };
  int rank = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored.value_or("NULL"));
    // The row is written directly, because create_smart_playlist refuses criteria of the wrong
    // shape and would not store them.
    const int64_t id =
        lib_.crate("s", "smart", "a00000" + std::to_string(rank++), std::nullopt, k.stored);
    auto page = smart_playlist_tracks(lib_.db(), id, std::nullopt, std::nullopt, std::nullopt);
    if (k.error.empty()) {
      ASSERT_TRUE(page.ok()) << page.error();
      EXPECT_EQ(page->total, k.count);
    } else {
      ASSERT_FALSE(page.ok());
      // Compares just the start of the message, so any detail the parser adds after the position
      // is free to differ.
      EXPECT_EQ(page.error().substr(0, k.error.size()), k.error) << page.error();
    }
    EXPECT_EQ(tree_count(id), k.count);
  }

  // Not a smart crate, or no crate: no rows. A tombstoned smart crate still answers.
  const int64_t list = lib_.crate("l", "list", "a000100");
  // The list crate holds a live track, so the missing answer comes from its kind and not from
  // being empty.
  lib_.entry(list, a, "a000000");
  for (int64_t id : {list, int64_t{9999}}) {
    auto page = smart_playlist_tracks(lib_.db(), id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "Query returned no rows");
  }
  const int64_t gone = lib_.crate("g", "smart", "a000101", std::nullopt, "{}");
  ASSERT_TRUE(delete_playlist(lib_.db(), gone).ok());
  auto page = smart_playlist_tracks(lib_.db(), gone, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->total, 2);
}

TEST_F(SmartCrates, PagesInKeysetOrderWithAFixedTotal) {
  // 1001 matching tracks (one with a null title, which sorts first) and one that doesn't.
  lib_.exec("BEGIN");
  std::vector<int64_t> want;
  want.push_back(lib_.track({std::nullopt, "x", "Funk"}));
  for (int i = 0; i < 1000; ++i) {
    // "Zebra" sorts before "apple": binary order.
    std::string title = (i % 2 ? "apple " : "Zebra ") + std::to_string(1000 + i / 2);
    want.push_back(lib_.track({title, "x", "Funk"}));
  }
  lib_.track({"no", "x", "Soul"});
  lib_.exec("COMMIT");
  // Starts at the second element because the null title is already in its place at the front.
  std::stable_sort(want.begin() + 1, want.end(), [&](int64_t l, int64_t r) {
    auto title = [](int64_t id) {
      // Works the loop index back from the id. The null-titled track has id 1 and the loop's
      // tracks start at 2, so id 5 gives i = 3 and the title "apple 1001". This holds only while
      // these are the first tracks added to a new library, in this order.
      int64_t i = id - 2;
      return std::string(i % 2 ? "apple " : "Zebra ") + std::to_string(1000 + i / 2);
    };
    return std::make_pair(title(l), l) < std::make_pair(title(r), r);
  });

  SmartCriteria funk;
  funk.genre = "funk";
  auto made = create_smart_playlist(lib_.db(), "funk", funk);
  ASSERT_TRUE(made.ok()) << made.error();
  const int64_t id = made.value();

  // Default pages of 200, cursor passed back until it is null.
  std::vector<int64_t> seen;
  std::vector<size_t> sizes;
  std::optional<std::string> title;
  std::optional<int64_t> after;
  // Six pages are enough for 1001 rows. The bound stops the test from running on if the cursor
  // never became null, and the sizes checked below would then differ.
  for (int guard = 0; guard < 20; ++guard) {
    auto page = smart_playlist_tracks(lib_.db(), id, title, after, std::nullopt);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->total, 1001);
    sizes.push_back(page->rows.size());
    for (int64_t v : ids(page.value())) seen.push_back(v);
    if (!page->next_id) {
      EXPECT_FALSE(page->next_title);
      break;
    }
    EXPECT_EQ(*page->next_id, page->rows.back().id);
    // A null title travels in the cursor as empty text. The id beside it tells whether there is a
    // next page.
    EXPECT_EQ(*page->next_title, page->rows.back().title.value_or(""));
    title = page->next_title;
    after = page->next_id;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 200, 200, 200, 1}));
  EXPECT_EQ(seen, want);

  struct Limit {
    std::optional<int64_t> limit;
    size_t rows;
  };
  // Limits are clamped to 1 through 1000: 0 and -5 give one row, and 5000 gives 1000 although 1001
  // tracks match.
  for (const Limit& l : {Limit{0, 1}, Limit{-5, 1}, Limit{5000, 1000}, Limit{3, 3}}) {
    auto page = smart_playlist_tracks(lib_.db(), id, std::nullopt, std::nullopt, l.limit);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->rows.size(), l.rows) << l.limit.value_or(-99);
  }
  // The null title ends a one-row page with the empty text as its cursor.
  auto one = smart_playlist_tracks(lib_.db(), id, std::nullopt, std::nullopt, 1);
  EXPECT_EQ(one->next_title, std::optional<std::string>(""));
  EXPECT_EQ(one->next_id, want[0]);
  // Half a cursor gives the first page.
  auto half = smart_playlist_tracks(lib_.db(), id, std::string("zzz"), std::nullopt, 2);
  EXPECT_EQ(ids(half.value()), (std::vector<int64_t>{want[0], want[1]}));
  auto other_half = smart_playlist_tracks(lib_.db(), id, std::nullopt, want[500], 2);
  EXPECT_EQ(ids(other_half.value()), (std::vector<int64_t>{want[0], want[1]}));
}

// Values are bound in the order of the clauses: the trimmed text is ?1 and serves three columns,
// then come the lowest tempo, the highest energy and the genre as ?2 to ?4. The unprepped flag
// adds a subquery but no value, so four values are bound for five conditions.
TEST(SmartConditionsText, NumbersPlaceholdersByTheValuesBeforeThem) {
  SmartCriteria c;
  c.text = " deep ";
  c.bpm_min = 120;
  c.energy_max = 7;
  c.genre = "house";
  c.unprepped = true;
  SmartConditions w = smart_where_clauses(c);
  EXPECT_EQ(w.sql,
            "t.deleted_at IS NULL AND (t.title LIKE ?1 OR t.artist LIKE ?1 OR t.genre LIKE ?1) AND "
            "a.bpm >= ?2 AND a.energy_rating <= ?3 AND t.genre LIKE ?4 AND t.id NOT IN (SELECT "
            "track_id FROM cue WHERE deleted_at IS NULL)");
  ASSERT_EQ(w.values.size(), 4u);
  EXPECT_EQ(std::get<std::string>(w.values[0]), "%deep%");
  EXPECT_EQ(std::get<double>(w.values[1]), 120.0);
  EXPECT_EQ(std::get<int64_t>(w.values[2]), 7);
  EXPECT_EQ(std::get<std::string>(w.values[3]), "%house%");
  // The clauses already number their values from 1 without gaps, so renumbering must leave them as
  // they are.
  EXPECT_EQ(renumber_placeholders(w.sql), w.sql);

  // Without text the first bound value is ?1.
  SmartCriteria k;
  k.key = "Am";
  EXPECT_EQ(smart_where_clauses(k).sql, "t.deleted_at IS NULL AND a.musical_key = ?1");
  // Without criteria the tombstone condition still stands, so the WHERE text is never empty.
  EXPECT_EQ(smart_where_clauses(SmartCriteria{}).sql, "t.deleted_at IS NULL");

  // Numbers are given out in order of first appearance, and a repeated one keeps its new number:
  // ?3, ?3, ?7 becomes ?1, ?1, ?2. A bare ? takes a fresh number. Numbered ones are told apart by
  // their written digits, so ?5 and ?05 count as two.
  const std::pair<const char*, const char*> renumbered[] = {
      {"a = ?3 AND b = ?3 OR c = ?7", "a = ?1 AND b = ?1 OR c = ?2"},
      {"? ? ?2 ?", "?1 ?2 ?3 ?4"},
      {"?5 ? ?5 ?05", "?1 ?2 ?1 ?3"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& [in, out] : renumbered) EXPECT_EQ(renumber_placeholders(in), out) << in;
}

}  // namespace
}  // namespace vesko
