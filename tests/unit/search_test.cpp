/*
 * Runs searches on small temporary libraries and checks which tracks come back, in what order and
 * with what total. The parameterised cases run once on a plain connection and once inside an open
 * transaction, since the search answers the two in different ways that have to agree. A search is
 * paged by handing next_title and next_id of one page to the next call, until a page has no
 * next_id. The last tests change the library between searches, through its own connection and
 * through a second one, to show that the copy kept in memory follows the data.
 */
#include "commands/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/library_fixture.hpp"

namespace vesko {
namespace {

using testing::TempLibrary;

// Ids in page order, so comparing them checks the order as well as the set of tracks.
std::vector<int64_t> ids_of(const TrackPage& p) {
  std::vector<int64_t> ids;
  for (const auto& r : p.rows) ids.push_back(r.id);
  return ids;
}

// Search answers from its kept copy of the titles outside a transaction, and
// from its statements inside one; every case runs both ways.
enum class Path { KeptCopy, Statements };

// A case states its expectations once and they have to hold for both paths; find() is where the
// parameter takes effect.
class SearchTracks : public ::testing::TestWithParam<Path> {
 protected:
  Result<TrackPage> find(TempLibrary& lib, const std::string& query,
                         const std::optional<std::string>& after_title,
                         std::optional<int64_t> after_id, std::optional<int64_t> limit) {
    const bool in_transaction = GetParam() == Path::Statements;
    // Being in a transaction is what selects the statement path. SQLite refuses a BEGIN inside
    // another, so a case has to commit its own transaction before it calls find().
    if (in_transaction) lib.exec("BEGIN");
    auto page = search_tracks(lib.db(), query, after_title, after_id, limit);
    // Committed even when the search failed, so that the next find() can begin again.
    if (in_transaction) lib.exec("COMMIT");
    return page;
  }

  // Every page of a search, following the cursors until they end.
  std::vector<TrackPage> all_pages(TempLibrary& lib, const std::string& query,
                                   std::optional<int64_t> limit = std::nullopt) {
    std::vector<TrackPage> pages;
    std::optional<std::string> title;
    std::optional<int64_t> id;
    // A cursor that does not advance would loop forever; the limit turns that into a failed
    // comparison.
    for (int guard = 0; guard < 100; ++guard) {
      auto page = find(lib, query, title, id, limit);
      EXPECT_TRUE(page.ok()) << page.error();
      if (!page.ok()) break;
      pages.push_back(page.value());
      // The id alone decides the end, because a title cursor may be the empty text.
      if (!page->next_id) break;
      title = page->next_title;
      id = page->next_id;
    }
    return pages;
  }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, SearchTracks,
                         ::testing::Values(Path::KeptCopy, Path::Statements), [](const auto& info) {
                           // gtest takes letters, digits and underscores in these names, and they
                           // say which path failed.
                           return info.param == Path::KeptCopy ? "KeptCopy" : "Statements";
                         });

// White space is trimmed from both ends, double quotes are dropped and a star is added, so a\"b
// becomes ab*. A blank query gives nothing, but a lone quote is not blank: it is dropped after
// that check and leaves just the star.
TEST(MatchText, IsTheTrimmedQueryAsAPrefixExpression) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  daft punk ", "daft punk*"},
      {"\"daft punk\"", "daft punk*"},
      {"a\"b", "ab*"},
      {"\xE3\x80\x80techno\xC2\xA0\t\n", "techno*"},  // ideographic and no-break spaces
      {"x\xE2\x80\x83y", "x\xE2\x80\x83y*"},          // inner white space stays
      {"\"", "*"},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(search_match_text(query), want) << query;
  // The quoted form splits at white space and quotes each term, and the star goes on the last one.
  // The double space yields no empty term.
  EXPECT_EQ(quoted_match_text(" AC/DC  back\"in\" "), "\"AC/DC\" \"backin\"*");
  // With the quotes dropped no term is left, so there is no quoted form to retry with.
  EXPECT_EQ(quoted_match_text("\"\""), std::nullopt);
}

// Titles chosen so that binary order differs from any case-folded order.
const char* const kTitles[] = {"apple", "Zebra", "zebra", "Apple", "\xC3\x89t\xC3\xA9",
                               "_x",    "10",    "9",     "apple", "Zebra "};

TEST_P(SearchTracks, PagesFourHundredFiftyMatchesInKeysetOrder) {
  TempLibrary lib;
  std::vector<std::pair<std::string, int64_t>> expected;  // (title or "", id)
  lib.exec("BEGIN");
  // Has no title and matches through its artist. A null title sorts as the empty text, so this
  // track has to come first.
  int64_t null_title = lib.add_track(std::nullopt, "Alpha Crew");
  expected.push_back({"", null_title});
  for (int i = 0; i < 449; ++i) {
    // When i is a multiple of 3 the word is in the title, otherwise the artist Alphaville matches
    // it as a prefix, so all 449 are found. Some titles repeat: i = 10 and i = 158 both give
    // \"apple 10\", and there the id decides the order.
    std::string title = std::string(kTitles[i % 10]) + (i % 3 ? "" : " alpha") +
                        (i < 10 ? "" : " " + std::to_string(i % 37));
    int64_t id = lib.add_track(title, i % 3 ? "Alphaville" : "Someone");
    expected.push_back({title, id});
    // Tracks that must not be found; they would show in the total and shift the pages.
    if (i % 9 == 0) lib.add_track("other " + std::to_string(i), "Nobody");
  }
  lib.exec("COMMIT");
  std::sort(expected.begin(), expected.end());  // std::string compares bytes as unsigned

  auto pages = all_pages(lib, "alpha");
  // 450 matches at the default page size of 200 make pages of 200, 200 and 50.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].rows.size(), 200u);
  EXPECT_EQ(pages[1].rows.size(), 200u);
  EXPECT_EQ(pages[2].rows.size(), 50u);
  std::vector<int64_t> got;
  for (const auto& p : pages) {
    // The total counts every match on each page, not what remains after the cursor.
    EXPECT_EQ(p.total, 450);
    auto ids = ids_of(p);
    got.insert(got.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(pages[0].rows.front().id, null_title);
  EXPECT_EQ(pages[0].rows.front().title, std::nullopt);
  EXPECT_EQ(pages[0].next_id, pages[0].rows.back().id);
  EXPECT_EQ(pages[0].next_title, pages[0].rows.back().title);
  // A page shorter than the limit is known to be the last, so it carries no cursor.
  EXPECT_EQ(pages[2].next_title, std::nullopt);
  EXPECT_EQ(pages[2].next_id, std::nullopt);
  std::vector<int64_t> want;
  for (const auto& e : expected) want.push_back(e.second);
  EXPECT_EQ(got, want);
}

TEST_P(SearchTracks, ExactlyFullPagesEndWithAnEmptyPage) {
  TempLibrary lib;
  lib.exec("BEGIN");
  // Two pages of exactly 200. The second one is full and so has a cursor, although nothing
  // follows; the third page comes back empty and ends the search.
  for (int i = 0; i < 400; ++i) lib.add_track("Track " + std::to_string(i));
  lib.exec("COMMIT");
  // An empty or blank query lists all tracks instead of matching none, and is paged in the same
  // way.
  for (const std::string query : {"", "   ", "track"}) {
    auto pages = all_pages(lib, query);
    ASSERT_EQ(pages.size(), 3u) << query;
    EXPECT_EQ(pages[1].rows.size(), 200u);
    EXPECT_TRUE(pages[1].next_id.has_value());
    EXPECT_TRUE(pages[2].rows.empty());
    // Even the empty page reports the full total.
    EXPECT_EQ(pages[2].total, 400);
    EXPECT_EQ(pages[2].next_title, std::nullopt);
    EXPECT_EQ(pages[2].next_id, std::nullopt);
  }
}

TEST_P(SearchTracks, PageSizeAndCursorArguments) {
  TempLibrary lib;
  lib.exec("BEGIN");
  // Two tracks without a title, so that a page of one can end between them.
  lib.add_track(std::nullopt, "x");
  lib.add_track(std::nullopt, "x");
  for (int i = 0; i < 1005; ++i) lib.add_track("t" + std::to_string(i), "x");
  lib.exec("COMMIT");
  struct Case {
    std::optional<int64_t> limit;
    size_t rows;
  };
  // The limit is held between 1 and 1000: 0 and -5 give one row, 5000 gives 1000, and no limit
  // gives 200.
  for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{5000, 1000}, Case{1000, 1000},
                       Case{std::nullopt, 200}, Case{2, 2}}) {
    auto p = find(lib, "x", std::nullopt, std::nullopt, c.limit);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->rows.size(), c.rows);
    EXPECT_EQ(p->total, 1007);
  }
  // A page that ends on a null title carries the empty text as its cursor.
  auto first = find(lib, "", std::nullopt, std::nullopt, 1).value();
  EXPECT_EQ(first.next_title, "");
  // Both null titles compare as the empty text, so the id in the cursor has to move the search on
  // to the second one.
  auto second = find(lib, "", first.next_title, first.next_id, 1).value();
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0].title, std::nullopt);
  EXPECT_GT(second.rows[0].id, first.rows[0].id);
  // The cursor is still the empty text, now with the second id, and steps from the null titles to
  // the first real one.
  auto third = find(lib, "", second.next_title, second.next_id, 1).value();
  EXPECT_EQ(third.rows[0].title, "t0");
  // Half a cursor is no cursor.
  auto half = find(lib, "", std::string("t5"), std::nullopt, 1).value();
  EXPECT_EQ(half.rows[0].id, first.rows[0].id);
  // The other half: an id without a title starts from the beginning too.
  half = find(lib, "", std::nullopt, int64_t{5}, 1).value();
  EXPECT_EQ(half.rows[0].id, first.rows[0].id);
}

TEST_P(SearchTracks, MatchesAnyIndexedColumnWithoutCaseOrDiacritics) {
  TempLibrary lib;
  int64_t beyonce = lib.add_track("Halo", "Beyonc\xC3\xA9");
  int64_t daft = lib.add_track("One More Time", "Daft Punk");
  int64_t album = lib.add_track("a", "b", ", album", ", 'Discovery'");
  int64_t remixer = lib.add_track("c", "d", ", remixer", ", 'Todd Terje'");
  int64_t label = lib.add_track("e", "f", ", label", ", 'Warp Records'");
  int64_t genre = lib.add_track("g", "h", ", genre", ", 'Nu Disco'");
  // The query is first given to the engine unquoted, so column filters, OR and NOT work. The star
  // makes disco find Discovery as well as Nu Disco, and terms may match in any order, as in punk
  // daft.
  const std::pair<std::string, std::vector<int64_t>> cases[] = {
      {"beyonce", {beyonce}},
      {"BEYONC\xC3\x89", {beyonce}},
      {"  daft punk ", {daft}},
      {"\"punk daft\"", {daft}},
      {"daf", {daft}},
      {"disco", {genre, album}},
      {"terje", {remixer}},
      {"warp", {label}},
      {"zzz", {}},
      {"title:halo", {beyonce}},
      {"halo OR time", {beyonce, daft}},
      {"discovery NOT nu", {album}},
      {"nu NOT discovery", {genre}},
  };
  for (const auto& [query, want] : cases) {
    auto p = find(lib, query, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(p.ok()) << query << ": " << p.error();
    auto got = ids_of(*p);
    // This test is about which tracks match; sorting both sides leaves the page order out of it.
    std::sort(got.begin(), got.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << query;
    EXPECT_EQ(p->total, static_cast<int64_t>(want.size())) << query;
  }
}

TEST_P(SearchTracks, RetriesTextsTheEngineRefusesAsQuotedTerms) {
  TempLibrary lib;
  int64_t acdc = lib.add_track("Back In Black", "AC/DC");
  int64_t jay = lib.add_track("99 Problems", "Jay-Z");
  int64_t dont = lib.add_track("Don't Stop Me Now", "Queen");
  int64_t rnb = lib.add_track("Crazy In Love", "x", ", genre", ", 'R&B'");
  int64_t paren = lib.add_track("(Untitled)", "Sigur R\xC3\xB3s");
  // A decoy: it begins with the same two letters as AC/DC and would turn up if a retry searched
  // for the first part alone.
  lib.add_track("Acid Trax", "Phuture");
  // The punctuation makes the engine refuse these as expressions; quoted, AC/DC is split into the
  // same words as the stored artist. In \"rock OR\" the retry turns OR into an ordinary word,
  // which no track here has.
  const std::pair<std::string, std::vector<int64_t>> cases[] = {
      {"AC/DC", {acdc}}, {"ac/dc back", {acdc}}, {"Jay-Z", {jay}},  {"don't", {dont}},
      {"R&B", {rnb}},    {"(untitled", {paren}}, {"AC:DC", {acdc}}, {"rock OR", {}},
  };
  for (const auto& [query, want] : cases) {
    auto p = find(lib, query, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(p.ok()) << query << ": " << p.error();
    EXPECT_EQ(ids_of(*p), want) << query;
    EXPECT_EQ(p->total, static_cast<int64_t>(want.size())) << query;
  }
  // A NUL ends an engine expression: quoted, it splits terms as the tokenizer
  // splits titles, and alone it finds nothing.
  const std::string nul(1, '\0');
  // Added after the cases above, with the NUL inside its title.
  int64_t with_nul = lib.add_track("Zed" + nul + "Lux", "y");
  // A lone NUL is a valid search without matches, not an error.
  const std::pair<std::string, std::vector<int64_t>> nul_cases[] = {
      {nul, {}},
      {"zed" + nul + "lux", {with_nul}},
      {nul + "lux", {with_nul}},
  };
  for (const auto& [query, want] : nul_cases) {
    auto p = find(lib, query, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(ids_of(*p), want);
  }
  // Nothing left to quote: the engine's own text.
  auto quotes = find(lib, "\"\"", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(quotes.ok());
  // The match text is a lone star, which the engine refuses, and there is no quoted form to try,
  // so the first error is handed on.
  EXPECT_EQ(quotes.error(), "unknown special query: ");
}

TEST_P(SearchTracks, LeavesOutDeletedTracksAndCountsHotCues) {
  TempLibrary lib;
  int64_t live = lib.add_track("Keep Me", "dj");
  int64_t gone = lib.add_track("Keep Me Too", "dj");
  int64_t bare = lib.add_track("Keep Bare", "dj");
  int64_t odd = lib.add_track("Keep Odd", "dj");
  lib.exec("UPDATE track SET deleted_at = 5 WHERE id = " + std::to_string(gone));
  // An unreadable row (a duration stored as REAL) is left out of the page, not the total.
  lib.exec("UPDATE track SET duration_ms = 1.5 WHERE id = " + std::to_string(odd));
  lib.exec(
      "INSERT INTO analysis(track_id, bpm, musical_key, energy_rating, analyzer_ver, "
      "analyzed_at) VALUES (" +
      std::to_string(live) + ", 128, '8A', 7, 'v', 1)");
  // Kind, slot and deleted_at of five cues. The memory cue and the hot cue with deleted_at set
  // must not count, which leaves 3.
  for (const char* cue : {"'hot', 1, NULL", "'hot', 2, NULL", "'hot', 3, NULL",
                          "'memory', NULL, NULL", "'hot', 4, 9"}) {
    lib.exec(
        "INSERT INTO cue(track_id, kind, slot, deleted_at, position_ms, updated_at, "
        "updated_by) VALUES (" +
        std::to_string(live) + ", " + cue + ", 1000, 1, 'import')");
  }
  for (const std::string query : {"keep", ""}) {
    auto p = find(lib, query, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(p.ok());
    // Three tracks are not deleted, but one of them cannot be read, so the total is 3 while the
    // page has two rows.
    EXPECT_EQ(p->total, 3) << query;
    ASSERT_EQ(ids_of(*p), (std::vector<int64_t>{bare, live})) << query;
    const TrackRow& b = p->rows[0];
    // A track without an analysis row is still listed, with its analysis values empty and a cue
    // count of 0.
    EXPECT_EQ(b.hot_cues, 0);
    EXPECT_EQ(b.bpm, std::nullopt);
    EXPECT_EQ(b.key, std::nullopt);
    EXPECT_EQ(b.energy, std::nullopt);
    EXPECT_EQ(b.hash_state, "pending");
    const TrackRow& l = p->rows[1];
    EXPECT_EQ(l.hot_cues, 3);
    EXPECT_EQ(l.bpm, 128.0);  // stored as an integer, read as a number
    EXPECT_EQ(l.key, "8A");
    EXPECT_EQ(l.energy, 7);
    EXPECT_EQ(l.duration_ms, 180000);
    EXPECT_EQ(l.artist, "dj");
  }
}

TEST_P(SearchTracks, OrdersTitlesAsTheDatabaseDoes) {
  TempLibrary lib;
  // A blob title sorts after every text (and can't be shown); a NUL byte counts.
  int64_t blob = lib.add_track(std::nullopt, "x");
  lib.exec("UPDATE track SET title = X'00' WHERE id = " + std::to_string(blob));
  int64_t nul = lib.add_track(std::nullopt, "x");
  // The bytes of ab followed by a NUL. It sorts after ab, being longer, and before abcdefgh, since
  // 0 is less than c.
  lib.exec("UPDATE track SET title = CAST(X'616200' AS TEXT) WHERE id = " + std::to_string(nul));
  int64_t ab = lib.add_track("ab", "x");
  // This title and the next share their first eight bytes, and the longer one has the lower id. A
  // comparison that stopped after eight bytes would call them equal and let the ids put them in
  // the wrong order.
  int64_t abc = lib.add_track("abcdefgh1", "x");
  int64_t abd = lib.add_track("abcdefgh", "x");
  // The literal is split because b and e are hex digits and would be read as part of the escape.
  // The first byte, C3, is above all ASCII, so this title comes last among the texts.
  int64_t upper = lib.add_track(
      "\xC3\x9C"
      "ber",
      "x");
  int64_t empty = lib.add_track("", "x");
  for (const std::string query : {"", "x"}) {
    // Six of the seven tracks have a title that can be read, so a limit of 6 leaves just the blob
    // for the next page.
    auto p = find(lib, query, std::nullopt, std::nullopt, 6);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->total, 7);
    EXPECT_EQ(ids_of(*p), (std::vector<int64_t>{empty, ab, nul, abd, abc, upper})) << query;
    auto rest = find(lib, query, p->next_title, p->next_id, 6);
    ASSERT_TRUE(rest.ok());
    EXPECT_TRUE(rest->rows.empty());  // the blob title's row can't be read
    EXPECT_EQ(rest->next_id, std::nullopt);
  }
}

TEST_P(SearchTracks, FindsTracksWhateverTheirIds) {
  TempLibrary lib;
  // Negative ids, an id far above the others and the largest 64-bit one, so the search cannot rely
  // on ids being small or positive.
  for (const char* id :
       {"-9000000000000000000", "-5", "3", "4", "1000000000000", "9223372036854775807"}) {
    lib.exec(std::string("INSERT INTO track(id, title, duration_ms, added_at, updated_at, "
                         "updated_by) VALUES (") +
             id + ", 'song " + id + "', 1, 1, 1, 'import')");
  }
  for (const std::string query : {"", "song"}) {
    auto pages = all_pages(lib, query, 4);
    // Six tracks at four a page. Order is by title bytes, not by number: the minus sign sorts
    // before the digits, so \"song -5\" is first and the title starting with 92 is last.
    ASSERT_EQ(pages.size(), 2u) << query;
    EXPECT_EQ(pages[0].total, 6);
    EXPECT_EQ(pages[1].rows.size(), 2u);
    EXPECT_EQ(pages[1].rows[1].title, "song 9223372036854775807");
    EXPECT_EQ(pages[0].rows[0].title, "song -5");
  }
}

TEST(SearchLock, FailsOnAPoisonedLock) {
  TempLibrary lib;
  lib.db().poison();
  // The failure has to come back as an error; an empty page would look like a search without
  // matches.
  auto p = search_tracks(lib.db(), "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace vesko

namespace vesko {
namespace {

// The titles of the first page of a search, checked against its total.
std::vector<std::string> search_titles(TempLibrary& lib, const std::string& query) {
  std::vector<std::string> out;
  auto p = search_tracks(lib.db(), query, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(p.ok()) << p.error();
  if (p.ok()) {
    // A dash stands in for a missing title, so that such a row still counts in the list.
    for (const auto& r : p->rows) out.push_back(r.title.value_or("-"));
    // Holds while the matches fit on one page and can be read, so the libraries used with this
    // helper stay small.
    EXPECT_EQ(p->total, static_cast<int64_t>(out.size()));
  }
  return out;
}

// A track committed by another connection to the same library, as a second
// program's import would.
void add_through_another_connection(TempLibrary& lib, const std::string& title) {
  // Opens the same database file a second time, so the library's own connection makes no change
  // that could tell the kept copy it is out of date.
  auto other = Connection::open((lib.dir() / "library.db").string());
  ASSERT_TRUE(other.ok()) << other.error();
  auto stmt = (*other)->prepare(
      "INSERT INTO track(title, duration_ms, added_at, updated_at, updated_by) "
      "VALUES (?1, 1, 1, 1, 'import')");
  ASSERT_TRUE(stmt.ok()) << stmt.error();
  stmt->bind(1, title);
  ASSERT_TRUE(stmt->step().ok());
}

TEST(SearchKeptCopy, FollowsEveryChangeToTheLibrary) {
  TempLibrary lib;
  auto titles = [&](const std::string& query) { return search_titles(lib, query); };
  using V = std::vector<std::string>;
  int64_t b = lib.add_track("B song");
  lib.add_track("A song");
  // Searching before each change matters: the copy exists by then, and the change that follows
  // makes it stale.
  EXPECT_EQ(titles(""), (V{"A song", "B song"}));
  EXPECT_EQ(titles("song"), (V{"A song", "B song"}));
  lib.add_track("C song");
  EXPECT_EQ(titles("song"), (V{"A song", "B song", "C song"}));
  // The rename moves the track from the middle to the end, so the copy has to follow in its order
  // and not just in its texts.
  lib.exec("UPDATE track SET title = 'D song' WHERE id = " + std::to_string(b));
  EXPECT_EQ(titles(""), (V{"A song", "C song", "D song"}));
  lib.exec("UPDATE track SET deleted_at = 1 WHERE title = 'A song'");
  EXPECT_EQ(titles("song"), (V{"C song", "D song"}));

  // Inside a transaction the search sees its changes; a rollback takes them back.
  lib.exec("BEGIN");
  lib.add_track("E song");
  // The new track is not committed yet, but a search on the same connection has to find it.
  EXPECT_EQ(titles("song"), (V{"C song", "D song", "E song"}));
  lib.exec("ROLLBACK");
  // The search made inside the transaction must leave nothing behind that still lists E song.
  EXPECT_EQ(titles("song"), (V{"C song", "D song"}));

  // A commit through another connection.
  add_through_another_connection(lib, "F song");
  EXPECT_EQ(titles("song"), (V{"C song", "D song", "F song"}));
  // Asked with and without a term, since the empty query lists the library instead of matching
  // words.
  EXPECT_EQ(titles(""), (V{"C song", "D song", "F song"}));
}

// The copy read ahead at start is the one the searches page with, and a change
// made after it shows in the next search as after any other read.
TEST(SearchKeptCopy, ReadAheadFollowsLaterChanges) {
  TempLibrary lib;
  auto titles = [&](const std::string& query) { return search_titles(lib, query); };
  using V = std::vector<std::string>;
  lib.add_track("B song");
  // Called before any search, so the first search below finds a copy that is already one track
  // behind.
  read_ahead_for_search(lib.db());
  lib.add_track("A song");
  EXPECT_EQ(titles(""), (V{"A song", "B song"}));
  read_ahead_for_search(lib.db());
  // After a second read-ahead the change comes from outside, which the library's own connection
  // did not make.
  add_through_another_connection(lib, "C song");
  EXPECT_EQ(titles("song"), (V{"A song", "B song", "C song"}));
}

TEST(SearchKeptCopy, BelongsToItsOwnConnection) {
  // Libraries opened one after another may reuse a connection's address.
  for (int round = 0; round < 3; ++round) {
    TempLibrary lib;
    // The rounds add 1, 2 and 3 tracks, so a copy left over from the round before would give a
    // total that is one too low.
    for (int i = 0; i <= round; ++i) lib.add_track("t" + std::to_string(i));
    auto p = search_tracks(lib.db(), "", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->total, round + 1);
  }
}

}  // namespace
}  // namespace vesko
