// Statistics, the crate tree, and the library commands as the page sees them.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "commands/crates.hpp"
#include "commands/library_stats.hpp"
#include "lib/command.hpp"
#include "support/library_fixture.hpp"

namespace vesko {
namespace {

using testing::TempLibrary;

// Gives the number as text for pasting into SQL.
std::string id(int64_t v) {
  return std::to_string(v);
}

// `deleted` is pasted in as SQL, not bound, so the default "NULL" makes a live cue and "9" one
// tombstoned at time 9.
void add_cue(TempLibrary& lib, int64_t track, const char* kind, const char* deleted = "NULL") {
  lib.exec(
      "INSERT INTO cue(track_id, kind, position_ms, deleted_at, updated_at, updated_by) "
      "VALUES (" +
      id(track) + ", '" + kind + "', 0, " + deleted + ", 1, 'import')");
}

// All files share volume 1, which the first call creates and later ones leave alone. n makes the
// path unique, and no track at all gives a file row that belongs to nothing.
void add_file(TempLibrary& lib, const std::optional<int64_t>& track, const char* state, int n) {
  lib.exec(
      "INSERT OR IGNORE INTO volume(id, fs_uuid, label, last_seen) VALUES "
      "(1, 'letter:E', 'letter:E', 1)");
  lib.exec(
      "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
      "first_seen, last_seen) VALUES (1, 'f" +
      std::to_string(n) + ".mp3', 1, 1, " + (track ? id(*track) : "NULL") + ", '" + state +
      "', 1, 1)");
}

TEST(LibraryStats, EmptyLibraryIsAllZeros) {
  TempLibrary lib;
  auto s = library_stats(lib.db());
  ASSERT_TRUE(s.ok()) << s.error();
  for (int64_t v : {s->total, s->prepped, s->unprepped, s->missing_files, s->pending_hash,
                    s->duplicate_tracks, s->unplayed}) {
    EXPECT_EQ(v, 0);
  }
}

TEST(LibraryStats, CountsEachFigureWithItsOwnFilter) {
  TempLibrary lib;
  // Live tracks: pending (imported), done and unplayed, done and played, failed.
  int64_t pending = lib.add_track("p");
  // The last two arguments are spliced into the column list and the value list of the insert, so
  // both begin with a comma and must name as many values as columns.
  int64_t fresh = lib.add_track("f", "a", ", hash_state, audio_hash", ", 'done', 'pcm1:aa'");
  int64_t played = lib.add_track("q", "a", ", hash_state, play_count", ", 'done', 3");
  int64_t failed = lib.add_track("x", "a", ", hash_state", ", 'failed'");
  // A tombstoned track that still waits for its hash, with cues.
  int64_t gone = lib.add_track("g", "a", ", deleted_at", ", 7");
  add_cue(lib, pending, "hot");
  add_cue(lib, pending, "memory");
  add_cue(lib, pending, "hot");
  add_cue(lib, fresh, "hot", "9");  // all its cues tombstoned: unprepped
  add_cue(lib, gone, "memory");
  add_file(lib, pending, "missing", 1);
  add_file(lib, gone, "missing", 2);
  add_file(lib, std::nullopt, "missing", 3);
  add_file(lib, fresh, "present", 4);
  add_file(lib, played, "dead", 5);
  (void)failed;

  auto s = library_stats(lib.db()).value();
  EXPECT_EQ(s.total, 4);
  // Tracks are counted, not cues: the three live cues of `pending` make one.
  EXPECT_EQ(s.prepped, 2);  // pending, and the tombstoned track's live cue
  // Follows from the two figures above, total less prepped: 4 - 2.
  EXPECT_EQ(s.unprepped, 2);
  // Files 1, 2 and 3, whether their track is live, tombstoned or absent. The states 'present' and
  // 'dead' do not count.
  EXPECT_EQ(s.missing_files, 3);
  EXPECT_EQ(s.pending_hash, 2);  // the tombstone is not looked at
  EXPECT_EQ(s.duplicate_tracks, 0);
  // `pending`, `fresh` and `failed` were all added without a play count, yet the figure is 1, so
  // being live and unplayed is not enough to be counted.
  EXPECT_EQ(s.unplayed, 1);

  // More cued tombstoned tracks than uncued live ones: a negative figure.
  for (int i = 0; i < 4; ++i) {
    add_cue(lib, lib.add_track("t", "a", ", deleted_at", ", 1"), "hot");
  }
  s = library_stats(lib.db()).value();
  // The four new tracks raise prepped from 2 to 6 but leave total at 4, as they are tombstoned,
  // and 4 - 6 is -2. The figure is not held at zero.
  EXPECT_EQ(s.prepped, 6);
  EXPECT_EQ(s.unprepped, -2);
}

// The fields are filled by position in the tests, so their order matters. rank is text and is
// compared as text.
struct Crate {
  int64_t id;
  std::optional<int64_t> parent;
  std::string name, kind, rank;
  bool deleted = false;
};

// Rows go in one by one in the order given, so with foreign keys on a parent has to come before
// its children.
void add_crates(TempLibrary& lib, const std::vector<Crate>& crates) {
  for (const auto& c : crates) {
    lib.exec(
        "INSERT INTO playlist(id, parent_id, name, kind, rank, deleted_at, updated_at, "
        "updated_by) VALUES (" +
        id(c.id) + ", " + (c.parent ? id(*c.parent) : "NULL") + ", '" + c.name + "', '" + c.kind +
        "', '" + c.rank + "', " + (c.deleted ? "5" : "NULL") + ", 1, 'import')");
  }
}

void add_entry(TempLibrary& lib, int64_t crate, int64_t track, const std::string& rank,
               bool deleted = false) {
  lib.exec(
      "INSERT INTO playlist_item(playlist_id, track_id, rank, added_at, deleted_at, "
      "updated_by) VALUES (" +
      id(crate) + ", " + id(track) + ", '" + rank + "', 1, " + (deleted ? "4" : "NULL") +
      ", 'import')");
}

// Writes each crate as name(count), with its children in brackets and a space after each, also the
// last. A folder with one empty list gives "Folder(0)[List(0) ] ", so one comparison covers
// nesting, order and counts.
std::string tree_text(const std::vector<CrateNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    out += n.name + "(" + std::to_string(n.track_count) + ")";
    if (!n.children.empty()) out += "[" + tree_text(n.children) + "]";
    out += " ";
  }
  return out;
}

TEST(CrateTree, ListsLiveCratesByRankWithTheirCounts) {
  TempLibrary lib;
  // SQLite enforces foreign keys per connection and does not look again at stored rows when the
  // setting is turned back on, so the broken parents remain for the test.
  lib.exec("PRAGMA foreign_keys=OFF");  // parents that never existed, and a cycle
  add_crates(lib, {
                      {1, std::nullopt, "Third", "list", "a000002"},
                      {2, std::nullopt, "First", "folder", "a000000"},
                      {3, std::nullopt, "Second", "list", "a000001"},
                      {4, 2, "Inner B", "list", "a000001"},
                      {5, 2, "Inner A", "list", "a000000"},
                      {6, std::nullopt, "Gone", "folder", "a000003", true},
                      {7, 6, "Under gone", "list", "a000000"},
                      {8, 7, "Deeper", "list", "a000000"},
                      {9, 42, "Orphan", "list", "a000000"},
                      {10, 11, "Cycle A", "folder", "a000000"},
                      {11, 10, "Cycle B", "folder", "a000000"},
                      {12, std::nullopt, "Tomb", "list", "a000004", true},
                      {13, 2, "Inner 10", "list", "a000010"},
                  });
  lib.exec("PRAGMA foreign_keys=ON");
  int64_t t1 = lib.add_track("one"), t2 = lib.add_track("two"), t3 = lib.add_track("three");
  lib.exec("UPDATE track SET deleted_at = 3 WHERE id = " + id(t3));
  const std::vector<std::tuple<int64_t, int64_t, std::string>> entries = {{4, t1, "a000000"},
                                                                          {4, t2, "a000001"},
                                                                          {4, t3, "a000002"},
                                                                          {5, t3, "a000000"},
                                                                          {3, t1, "a000000"}};
  for (const auto& [crate, track, rank] : entries) add_entry(lib, crate, track, rank);
  add_entry(lib, 3, t2, "a000001", true);  // tombstoned entry: not counted
  add_entry(lib, 2, t1, "a000000");        // a folder's own entry

  auto tree = list_playlists(lib.db());
  ASSERT_TRUE(tree.ok()) << tree.error();
  // Binary rank order: "a000010" sorts after "a000001".
  EXPECT_EQ(tree_text(*tree), "First(1)[Inner A(1) Inner B(3) Inner 10(0) ] Second(1) Third(0) ");
  ASSERT_EQ(tree->size(), 3u);
  EXPECT_EQ((*tree)[0].kind, "folder");
  EXPECT_EQ((*tree)[0].id, 2);
  EXPECT_TRUE((*tree)[1].children.empty());
}

TEST(CrateTree, DeletingAFolderHidesItsSubtree) {
  TempLibrary lib;
  add_crates(lib, {{1, std::nullopt, "Folder", "folder", "a000000"},
                   {2, 1, "Child", "list", "a000000"},
                   {3, std::nullopt, "Other", "list", "a000001"}});
  ASSERT_TRUE(delete_playlist(lib.db(), 1).ok());
  int64_t first = lib.scalar("SELECT deleted_at FROM playlist WHERE id = 1");
  EXPECT_GT(first, 0);
  EXPECT_EQ(tree_text(list_playlists(lib.db()).value()), "Other(0) ");
  // The child's own row stays live. It is hidden because its parent is no longer listed, not
  // because the delete went down the tree.
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM playlist WHERE id = 2 AND deleted_at IS NULL"), 1);
  // Sets the time back to 1, so a second delete that writes a new time can be told from one that
  // leaves the old one, even within the same clock tick.
  lib.exec("UPDATE playlist SET deleted_at = 1 WHERE id = 1");
  ASSERT_TRUE(delete_playlist(lib.db(), 1).ok());  // again: the tombstone moves on
  EXPECT_GT(lib.scalar("SELECT deleted_at FROM playlist WHERE id = 1"), 1);
  // Deleting a crate that does not exist is a success, not an error.
  EXPECT_TRUE(delete_playlist(lib.db(), 999).ok());
}

TEST(CrateTree, PlaylistTracksFollowTheEntryRanks) {
  TempLibrary lib;
  add_crates(lib, {{1, std::nullopt, "List", "list", "a000000"},
                   {2, std::nullopt, "Tomb", "list", "a000001", true},
                   {3, std::nullopt, "Folder", "folder", "a000002"}});
  int64_t a = lib.add_track("A"), b = lib.add_track("B"), c = lib.add_track("C");
  int64_t gone = lib.add_track("Gone", "x", ", deleted_at", ", 2");
  add_cue(lib, b, "hot");
  add_cue(lib, b, "hot");
  add_entry(lib, 1, a, "a000002");
  add_entry(lib, 1, b, "a000000");
  add_entry(lib, 1, c, "a000001", true);
  add_entry(lib, 1, gone, "a000003");
  add_entry(lib, 1, b, "a000004");  // entered twice
  add_entry(lib, 2, c, "a000000");

  // Failures are reported inside, so an empty result in the checks below means an empty list and
  // not a query that failed.
  auto ids = [&](int64_t crate) {
    std::vector<int64_t> out;
    auto rows = playlist_tracks(lib.db(), crate);
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.id);
    }
    return out;
  };
  // By rank the entries are b, c, a, gone, b. The tombstoned entry of c and the tombstoned track
  // drop out, and b appears as often as it was entered.
  EXPECT_EQ(ids(1), (std::vector<int64_t>{b, a, b}));
  // Two cues, even though b is in the list twice: the entries do not multiply the count.
  EXPECT_EQ(playlist_tracks(lib.db(), 1).value()[0].hot_cues, 2);
  EXPECT_EQ(ids(2), (std::vector<int64_t>{c}));  // a tombstoned crate's entries still list
  // Neither a folder without entries nor an unknown crate is an error.
  EXPECT_TRUE(ids(3).empty());
  EXPECT_TRUE(ids(99).empty());
  // The list still counts its entry for the tombstoned track.
  EXPECT_EQ(tree_text(list_playlists(lib.db()).value()), "List(4) Folder(0) ");

  // One unreadable row fails the whole list.
  lib.exec("UPDATE track SET duration_ms = 'long' WHERE id = " + id(a));
  auto failed = playlist_tracks(lib.db(), 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("duration_ms"), std::string::npos) << failed.error();
}

// --- Through the command table, as JSON.

class LibraryCommands : public ::testing::Test {
 protected:
  // The commands work on the same database that the tests fill and read through lib_.
  LibraryCommands() { states_.db = lib_.shared_db(); }
  Reply call(const std::string& name, const std::string& args_json) {
    const CommandEntry* entry = command_table().find(name);
    EXPECT_NE(entry, nullptr) << name;
    // The ASSERT macros need a function returning void, so a missing entry is reported above and
    // left by hand here, before the pointer is used.
    if (!entry) return Reply::error("no entry");
    EXPECT_EQ(entry->mode, Mode::Async) << name;
    auto args = parse_json(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    // Runs the command directly and gets its reply as the return value, so the calls of a test
    // take effect in the order written.
    return entry->run(states_, &args.value());
  }
  TempLibrary lib_;
  AppStates states_;
};

TEST_F(LibraryCommands, AnswerTheirRecordsAsJson) {
  int64_t t = lib_.add_track("Halo", "Beyonc\xC3\xA9");
  lib_.add_track(std::nullopt, "anon", ", genre", ", 'House'");
  lib_.exec(
      "INSERT INTO analysis(track_id, bpm, musical_key, energy_rating, analyzer_ver, "
      "analyzed_at) VALUES (" +
      id(t) + ", 128, 'Am', 7, 'v', 1)");
  add_cue(lib_, t, "hot");
  add_crates(lib_,
             {{1, std::nullopt, "Folder", "folder", "a000000"}, {2, 1, "List", "list", "a000000"}});
  add_entry(lib_, 2, t, "a000000");

  const std::string halo =
      R"({"id":1,"title":"Halo","artist":"Beyoncé","genre":null,"bpm":128.0,"key":"Am",)"
      R"("duration_ms":180000,"hot_cues":1,"hash_state":"pending","energy":7})";
  const std::string anon =
      R"({"id":2,"title":null,"artist":"anon","genre":"House","bpm":null,"key":null,)"
      R"("duration_ms":180000,"hot_cues":0,"hash_state":"pending","energy":null})";
  // want is the exact reply text: JSON for a success, the bare message for an error. The cases
  // share one library and run in order, so the list_playlists after delete_playlist no longer
  // shows the list. In the searches the untitled track sorts first and is paged as title "", and
  // total stays 2 when a cursor skips a row. A page filled to its limit names a next row even if
  // nothing follows.
  struct Case {
    std::string name, args, want;
    bool ok = true;
  };
  const Case cases[] = {
      {"search_tracks", R"({"query":""})",
       R"({"rows":[)" + anon + "," + halo + R"(],"total":2,"next_title":null,"next_id":null})"},
      {"search_tracks", R"({"query":"beyonce","limit":1})",
       R"({"rows":[)" + halo + R"(],"total":1,"next_title":"Halo","next_id":1})"},
      {"search_tracks", R"({"query":"","afterTitle":"","afterId":2,"limit":null})",
       R"({"rows":[)" + halo + R"(],"total":2,"next_title":null,"next_id":null})"},
      {"search_tracks", R"({})",
       "invalid args `query` for command `search_tracks`: command search_tracks missing required "
       "key query",
       false},
      {"library_stats", "{}",
       R"({"total":2,"prepped":1,"unprepped":1,"missing_files":0,"pending_hash":2,)"
       R"("duplicate_tracks":0,"unplayed":0})"},
      {"list_playlists", "{}",
       R"([{"id":1,"name":"Folder","kind":"folder","children":[{"id":2,"name":"List",)"
       R"("kind":"list","children":[],"track_count":1}],"track_count":0}])"},
      {"playlist_tracks", R"({"playlistId":2})", "[" + halo + "]"},
      {"playlist_tracks", R"({"playlistId":7})", "[]"},
      {"delete_playlist", R"({"playlistId":2})", "null"},
      {"list_playlists", "{}",
       R"([{"id":1,"name":"Folder","kind":"folder","children":[],"track_count":0}])"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args << ": " << r.text;
    EXPECT_EQ(r.text, c.want) << c.name << " " << c.args;
  }
}

TEST_F(LibraryCommands, TextFilesTravelAsJsonStrings) {
  const std::string path = (lib_.dir() / "out.xml").string();
  // Without contents the command must stop before it touches the disk, which the check for the
  // file below confirms.
  Reply missing = call("write_text_file", R"({"path":")" + path + R"("})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `contents` for command `write_text_file`: command write_text_file "
            "missing required key contents");
  EXPECT_FALSE(std::filesystem::exists(path));

  Reply wrote =
      call("write_text_file", R"({"path":")" + path + R"(","contents":"\ufeff<a>\r\n\"x\"</a>"})");
  EXPECT_TRUE(wrote.ok) << wrote.text;
  EXPECT_EQ(wrote.text, "null");
  Reply read = call("read_text_file", R"({"path":")" + path + R"("})");
  EXPECT_TRUE(read.ok) << read.text;
  // What was written comes back unchanged: the byte order mark is kept as its three bytes, and
  // line ends and quotes are escaped again for JSON.
  EXPECT_EQ(read.text, "\"\xEF\xBB\xBF<a>\\r\\n\\\"x\\\"</a>\"");
  Reply folder = call("read_text_file", R"({"path":")" + lib_.dir().string() + R"("})");
  EXPECT_FALSE(folder.ok);
  // 21 is EISDIR on Linux. The whole text is compared, so the wording and the number both count.
  EXPECT_EQ(folder.text, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vesko

namespace vesko {
namespace {

TEST(LibraryHarness, TakesAFixedDriveTableAndAnswersLibraryCommands) {
  TempLibrary work;  // only for its directory
  const auto dir = work.dir();
  // Runs the real program through the shell with its streams in files. The input file ends after
  // two requests, and that end of input is what lets the harness exit. The redirections empty
  // out.txt and err.txt each time, so the second run cannot show the first one's answers.
  auto run = [&](const std::string& volumes_json, std::string& out, std::string& err) {
    std::ofstream(dir / "volumes.json") << volumes_json;
    std::ofstream(dir / "in.txt") << R"({"id":1,"cmd":"library_stats"})"
                                  << "\n"
                                  << R"({"id":2,"cmd":"search_tracks","args":{"query":"x"}})"
                                  << "\n";
    std::string cmd = std::string(VESKO_HARNESS_PATH) + " --data-dir " + (dir / "data").string() +
                      " --volumes " + (dir / "volumes.json").string() + " <" +
                      (dir / "in.txt").string() + " >" + (dir / "out.txt").string() + " 2>" +
                      (dir / "err.txt").string();
    int raw = std::system(cmd.c_str());
    auto slurp = [](const std::filesystem::path& p) {
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    out = slurp(dir / "out.txt");
    err = slurp(dir / "err.txt");
    // system gives a wait status, not an exit code. A shell ended by a signal becomes -1, which
    // matches neither of the expected codes, 0 and 2.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  std::string out, err;
  EXPECT_EQ(run(R"([{"letter":"E","label":null,"root":"/srv"}])", out, err), 0) << err;
  // The first request has no args, and the command answers all the same.
  EXPECT_NE(out.find(R"({"id":1,"ok":{"total":0,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"id":2,"ok":{"rows":[],"total":0,"next_title":null,"next_id":null}})"),
            std::string::npos)
      << out;
  // A drive table that breaks the rules ends the program with code 2 and a message on standard
  // error, before any request is answered: the output stays empty although both requests are
  // waiting.
  EXPECT_EQ(run(R"([{"letter":"EE","label":null,"root":"/srv"}])", out, err), 2);
  EXPECT_NE(err.find("\"letter\" must be one letter A to Z"), std::string::npos) << err;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vesko
