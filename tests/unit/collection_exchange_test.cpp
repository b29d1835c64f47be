// Importing collection documents into a library and exporting them back out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "commands/collection_commands.hpp"
#include "commands/collection_records.hpp"
#include "commands/import_collection.hpp"
#include "export/bpm_field.hpp"
#include "export/export_collection.hpp"
#include "support/collection_support.hpp"

namespace vesko {
namespace {

using test::json;
using test::TempLibrary;

// A failure of the reader gets "payload: " in front. A test that compares the exact error
// therefore also proves that the document was read and that the import itself refused it.
Result<ImportSummary> import_text(TempLibrary& lib, const std::string& text) {
  auto payload = read_import_payload(json(text));
  if (!payload.ok()) return Err("payload: " + payload.error());
  return import_collection(lib.db(), payload.value());
}

// The writer appends to the string it is given, so one comparison covers the counts together with
// their names and their order.
std::string summary_text(const ImportSummary& s) {
  std::string out;
  JsonWriter w(out);
  write_json(w, s);
  return out;
}

// EXPECT is used because the function returns a value, which ASSERT doesn't allow. After a failed
// export the caller gets an empty string, which matches none of the expected documents.
std::string export_text(TempLibrary& lib) {
  auto r = export_collection(lib.db());
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value().json : "";
}

// ---- Round trip.

const char* kRoundTripPayload = R"({
  "source": "D:/exports/collection.xml", "productName": "rekordbox", "productVersion": "6.8.5",
  "tracks": [
    {"rekordboxId": "101", "title": "Opener", "artist": "A", "album": "Al", "remixer": "R",
     "label": "Lb", "genre": "House", "year": 2019, "durationMs": 215000, "sampleRate": 44100,
     "bpm": 124.5, "key": "Am", "playCount": 7, "bitRate": 320, "dateAdded": "2020-01-01",
     "rating": 255, "location": {"volumeKey": "letter:D", "relPath": "Music/opener.mp3"},
     "grid": [{"atMs": 120, "bpm": 124.5, "beat": 1}, {"atMs": 15120, "bpm": 125, "beat": 3}],
     "cues": [
       {"kind": "loop", "slot": 2, "positionMs": 9000.5, "lengthMs": 1935.5, "color": "#00ff00",
        "label": "Loop"},
       {"kind": "hot", "slot": 0, "positionMs": 120, "color": "#ff0000", "label": "Start"},
       {"kind": "memory", "positionMs": 60000},
       {"kind": "load", "positionMs": 0},
       {"kind": "grid", "positionMs": 120.25}]},
    ["102", "Second \"quoted\"\n", null, null, null, null, "Techno", null, 181000, 48000, 130,
     "F#m", 0, ["name:USB", "Sets/second.flac"], [[500, 130, 1]],
     [["hot", 1, 30000, null, null, null], ["memory", null, 1000, null, null, "M"]]],
    {"rekordboxId": "103", "durationMs": 1},
    ["104", "Fourth", null, null, null, null, null, null, 99000, null, null, null]
  ],
  "playlists": [
    {"name": "Root", "kind": "folder", "tracks": [{"rekordboxId": "101"}], "children": [
      {"name": "A", "kind": "list",
       "tracks": [{"rekordboxId": "101"}, {"rekordboxId": "999"}, ["102"]]},
      ["Sub", "folder", [{"name": "B", "kind": "list",
                          "tracks": [{"rekordboxId": "103"}, {"rekordboxId": "101"}]}]],
      {"name": "Empty", "kind": "folder"}]},
    {"name": "Top", "kind": "list", "tracks": [{"rekordboxId": "104"}],
     "children": [{"name": "Hidden", "kind": "list"}]}
  ]})";

// A missing value must still have its key, written as null; leaving the key out fails. ASSERT
// returns from this helper alone, so after a mismatch the caller goes on to its next field.
void expect_opt_text(const JValue& v, const std::optional<std::string>& want, const char* key) {
  const JValue* f = v.find(key);
  ASSERT_NE(f, nullptr) << key;
  if (want) {
    ASSERT_EQ(f->kind, JValue::Kind::String) << key;
    EXPECT_EQ(f->s, *want) << key;
  } else {
    EXPECT_TRUE(f->is_null()) << key;
  }
}

// The kind has to be Int as well as the value equal: 44100 passes, while 44100.0 would be read as
// a Float and fail.
void expect_opt_int(const JValue& v, const std::optional<int64_t>& want, const char* key) {
  const JValue* f = v.find(key);
  ASSERT_NE(f, nullptr) << key;
  if (want) {
    ASSERT_EQ(f->kind, JValue::Kind::Int) << key;
    EXPECT_EQ(f->i, *want) << key;
  } else {
    EXPECT_TRUE(f->is_null()) << key;
  }
}

// Compares an exported tree with the payload's: folders keep only children, lists
// only the entries whose track was in the payload, named by library id.
void expect_tree(const JValue& got, const std::vector<PlaylistNode>& want,
                 const std::map<std::string, std::string>& library_id_of) {
  ASSERT_EQ(got.kind, JValue::Kind::Array);
  // The sizes must agree before the loop, since it indexes both sides with the same i. For an
  // empty folder both are 0 and the loop does nothing.
  ASSERT_EQ(got.items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const JValue& node = got.items[i];
    const PlaylistNode& w = want[i];
    SCOPED_TRACE(w.name);
    // The three members are name, kind and one of children or tracks, so a folder that also
    // carried tracks, or a list that also carried children, would fail here.
    ASSERT_EQ(node.members.size(), 3u);
    EXPECT_EQ(node.find("name")->s, w.name);
    if (w.kind == "folder") {
      EXPECT_EQ(node.find("kind")->s, "folder");
      EXPECT_EQ(node.find("tracks"), nullptr);
      // Entries sent on a folder itself are not looked for: Root sends track 101 next to its
      // children, and the export is expected to have just the children.
      expect_tree(*node.find("children"), w.children, library_id_of);
    } else {
      EXPECT_EQ(node.find("kind")->s, "list");
      EXPECT_EQ(node.find("children"), nullptr);
      std::vector<std::string> want_ids, got_ids;
      for (const auto& ref : w.tracks) {
        // A reference to a track that was not in the payload drops out without a gap. List A sends
        // 101, 999 and 102, so two library ids are wanted, in that order.
        auto it = library_id_of.find(ref.rekordbox_id);
        if (it != library_id_of.end()) want_ids.push_back(it->second);
      }
      for (const JValue& ref : node.find("tracks")->items) {
        ASSERT_EQ(ref.members.size(), 1u);
        got_ids.push_back(ref.find("rekordboxId")->s);
      }
      EXPECT_EQ(got_ids, want_ids);
    }
  }
}

// The payload mixes records written as objects with records written as plain arrays, and whole
// with fractional numbers. Expected values come from the parsed payload, not from its text, so
// both spellings are held to the same result.
TEST(CollectionExchange, RoundTrip) {
  TempLibrary lib;
  auto payload = read_import_payload(json(kRoundTripPayload));
  ASSERT_TRUE(payload.ok()) << payload.error();
  const ImportPayload& p = payload.value();
  auto summary = import_collection(lib.db(), p);
  ASSERT_TRUE(summary.ok()) << summary.error();
  // Cues are 5 on the first track and 2 on the second. Playlists are Root, A, Sub, B, Empty and
  // Top; Hidden sits below a list and is not imported. Items are 2 in A, 2 in B and 1 in Top:
  // neither Root's own entry nor the unknown 999 counts.
  EXPECT_EQ(summary_text(summary.value()), R"({"tracks":4,"cues":7,"playlists":6,"items":5})");

  // Library ids of the payload's tracks, from the import's provenance rows.
  std::map<std::string, std::string> library_id_of;
  // Library ids are new, so each payload id is looked up in the link rows. This relies on the
  // payload's ids being distinct; a repeated id would have two link rows and the lookup could not
  // tell them apart.
  for (const auto& t : p.tracks) {
    int64_t id =
        lib.scalar("SELECT entity_id FROM import_link WHERE entity='track' AND foreign_id='" +
                   t.rekordbox_id + "'");
    library_id_of[t.rekordbox_id] = std::to_string(id);
  }

  JValue doc = json(export_text(lib));
  ASSERT_EQ(doc.members.size(), 2u);
  EXPECT_EQ(doc.members[0].first, "tracks");
  EXPECT_EQ(doc.members[1].first, "playlists");
  const JValue& tracks = *doc.find("tracks");
  ASSERT_EQ(tracks.items.size(), p.tracks.size());
  const char* keys[] = {"rekordboxId", "title",    "artist", "album",      "remixer",
                        "label",       "genre",    "year",   "durationMs", "sampleRate",
                        "bitRate",     "bpm",      "key",    "dateAdded",  "playCount",
                        "rating",      "location", "grid",   "cues"};
  // Tracks are paired by index, so this also requires the export to keep the order in which the
  // payload sent them.
  for (size_t i = 0; i < p.tracks.size(); ++i) {
    const ParsedTrack& want = p.tracks[i];
    const JValue& got = tracks.items[i];
    SCOPED_TRACE(want.rekordbox_id);
    // The count comes first because the next line reads 19 members by position; together they fix
    // the set of keys and their order.
    ASSERT_EQ(got.members.size(), 19u);
    for (size_t k = 0; k < 19; ++k) EXPECT_EQ(got.members[k].first, keys[k]);
    // The field is named rekordboxId but carries the library's own track id on export, not the id
    // the payload came with.
    EXPECT_EQ(got.find("rekordboxId")->s, library_id_of[want.rekordbox_id]);
    expect_opt_text(got, want.title, "title");
    expect_opt_text(got, want.artist, "artist");
    expect_opt_text(got, want.album, "album");
    expect_opt_text(got, want.remixer, "remixer");
    expect_opt_text(got, want.label, "label");
    expect_opt_text(got, want.genre, "genre");
    expect_opt_int(got, want.year, "year");
    expect_opt_int(got, want.duration_ms, "durationMs");
    expect_opt_int(got, want.sample_rate, "sampleRate");
    // The first track sends a bit rate of 320, a date added and a rating of 255, yet none of them
    // comes back: the export answers null, null and 0 for those three fields.
    EXPECT_TRUE(got.find("bitRate")->is_null());
    if (want.bpm) {
      // Tempo must be a Float even when the payload sent a whole number, as the second track does
      // with 130. The comparison is exact, so the written digits have to read back as the same
      // double.
      ASSERT_EQ(got.find("bpm")->kind, JValue::Kind::Float);
      EXPECT_EQ(got.find("bpm")->f, *want.bpm);
    } else {
      EXPECT_TRUE(got.find("bpm")->is_null());
    }
    expect_opt_text(got, want.key, "key");
    EXPECT_TRUE(got.find("dateAdded")->is_null());
    expect_opt_int(got, want.play_count, "playCount");
    expect_opt_int(got, 0, "rating");
    if (want.location) {
      // The exported location is read with the import's own reader, which shows that what the
      // export writes can be imported again. The grid and the cues below are checked in the same
      // way.
      auto loc = read_location(*got.find("location"));
      ASSERT_TRUE(loc.ok()) << loc.error();
      EXPECT_EQ(loc->volume_key, want.location->volume_key);
      EXPECT_EQ(loc->rel_path, want.location->rel_path);
    } else {
      EXPECT_TRUE(got.find("location")->is_null());
    }
    auto grid = read_grid_list(*got.find("grid"));
    ASSERT_TRUE(grid.ok()) << grid.error();
    // As the entries are compared by index, the grid has to come back in the order it was sent;
    // unlike the cues it is not sorted first.
    ASSERT_EQ(grid->size(), want.grid.size());
    for (size_t g = 0; g < want.grid.size(); ++g) {
      EXPECT_EQ((*grid)[g].at_ms, want.grid[g].at_ms);
      EXPECT_EQ((*grid)[g].bpm, want.grid[g].bpm);
      EXPECT_EQ((*grid)[g].beat, want.grid[g].beat);
    }
    std::vector<Cue> want_cues = want.cues;
    // The export orders cues by position, while the payload sends them mixed. The first track's
    // come back as load at 0, hot at 120, grid at 120.25, loop at 9000.5 and memory at 60000. A
    // stable sort keeps equal positions in the order they were sent.
    std::stable_sort(want_cues.begin(), want_cues.end(),
                     [](const Cue& a, const Cue& b) { return a.position_ms < b.position_ms; });
    const JValue& cues = *got.find("cues");
    ASSERT_EQ(cues.items.size(), want_cues.size());
    for (size_t c = 0; c < want_cues.size(); ++c) {
      // Six members are required for each cue, so an unset slot, length, color or label is still
      // written and not left out.
      ASSERT_EQ(cues.items[c].members.size(), 6u);
      auto cue = read_cue(cues.items[c]);
      ASSERT_TRUE(cue.ok()) << cue.error();
      EXPECT_EQ(cue->kind, want_cues[c].kind);
      EXPECT_EQ(cue->slot, want_cues[c].slot);
      EXPECT_EQ(cue->position_ms, want_cues[c].position_ms);
      EXPECT_EQ(cue->length_ms, want_cues[c].length_ms);
      EXPECT_EQ(cue->color, want_cues[c].color);
      EXPECT_EQ(cue->label, want_cues[c].label);
    }
  }
  expect_tree(*doc.find("playlists"), p.playlists, library_id_of);
}

// ---- Failures roll everything back.

std::string library_snapshot(TempLibrary& lib) {
  // Row counts show rows added or removed. They would miss a change made in place, so the text
  // parts below add what an import may update in existing rows: a volume's last_seen and the track
  // that a file row belongs to.
  std::string s;
  for (const char* table : {"import_source", "volume", "file", "track", "analysis", "cue",
                            "import_link", "playlist", "playlist_item", "track_fts"}) {
    s += table;
    s += '=' + std::to_string(lib.scalar(std::string("SELECT count(*) FROM ") + table)) + ' ';
  }
  s += lib.text("SELECT group_concat(id || ':' || label || ':' || last_seen) FROM volume");
  s += ' ' + lib.text("SELECT group_concat(id || ':' || track_id) FROM file");
  return s;
}

// Both cases do valid work before the statement that fails, so the test can tell a full rollback
// from an import that merely stops. The errors are the database's own CHECK messages, passed on
// unchanged.
TEST(CollectionImport, FailingStatementLeavesNothing) {
  // This track goes in twice: once through the earlier import and again inside the failing one.
  // The second time its path already has a file row, which would move to the new track if the work
  // were kept.
  const std::string good_track =
      R"({"rekordboxId":"1","durationMs":1000,"location":["letter:D","a.mp3"],
          "cues":[{"kind":"hot","slot":0,"positionMs":1}]})";
  // Volume letter:E is unknown to the library until this track arrives, so a leftover volume row
  // would show up in the snapshot.
  const std::string new_volume_track =
      R"({"rekordboxId":"2","durationMs":1000,"location":["letter:E","b.mp3"],
          "grid":[[1,120,1]],"cues":[{"kind":"memory","positionMs":5}]})";
  struct Case {
    const char* what;
    std::string payload;
    std::string error;
  };
  // The first case breaks on the second cue of its third track, after two complete tracks. The
  // second case gets through all its tracks, a folder and a filled list before the crate with the
  // unknown kind.
  const std::vector<Case> cases = {
      {"late cue of kind cue",
       R"({"source":"x","tracks":[)" + good_track + "," + new_volume_track +
           R"(,{"rekordboxId":"3","durationMs":1,"cues":[{"kind":"hot","positionMs":1},
               {"kind":"cue","positionMs":2}]}],
           "playlists":[{"name":"L","kind":"list","tracks":[["1"]]}]})",
       "CHECK constraint failed: kind IN ('hot','memory','load','grid','loop')"},
      {"crate kind after the tracks",
       R"({"source":"x","tracks":[)" + good_track + "," + new_volume_track +
           R"(],"playlists":[{"name":"F","kind":"folder","children":[
               {"name":"L","kind":"list","tracks":[["1"],["2"]]},{"name":"Bad","kind":"crate"}]}]})",
       "CHECK constraint failed: kind IN ('list','folder','smart')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempLibrary lib;
    // An earlier import owns the file row that the failing one moves.
    ASSERT_TRUE(import_text(lib, R"({"source":"first","tracks":[)" + good_track +
                                     R"(],"playlists":[{"name":"P","kind":"list"}]})")
                    .ok());
    // An import sets last_seen to its own time on the volumes it uses. With 5 written here
    // beforehand, a touch by the failing import can't hide behind an equal time from the first
    // one.
    lib.exec("UPDATE volume SET last_seen = 5");
    const std::string before = library_snapshot(lib);
    auto r = import_text(lib, c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(library_snapshot(lib), before);
    // The connection is out of the transaction: the next import works.
    EXPECT_TRUE(import_text(lib, R"({"source":"x","tracks":[],"playlists":[]})").ok());
  }
}

// Reading the payload needs no database, so the import gets as far as the lock and returns the
// lock's message without the "payload: " prefix. Export takes the same lock and fails in the same
// way.
TEST(CollectionImport, PoisonedLock) {
  TempLibrary lib;
  lib.db().poison();
  auto r = import_text(lib, R"({"source":"x","tracks":[],"playlists":[]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPoisonedLock);
  auto e = export_collection(lib.db());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), kPoisonedLock);
}

// ---- Import details.

TEST(CollectionImport, Rows) {
  TempLibrary lib;
  // The volume is there before the import, with a label and an old time of its own, so the checks
  // below can tell reusing a row from replacing it.
  lib.exec("INSERT INTO volume (fs_uuid, label, last_seen) VALUES ('letter:D', 'Old label', 1)");
  const int64_t old_volume = lib.scalar("SELECT id FROM volume");
  auto r = import_text(lib, R"({"source":"s.xml","productName":"","tracks":[
      {"rekordboxId":"1","title":"T","durationMs":1000,"sampleRate":44100,"bpm":128,"key":"Am",
       "year":1999,"playCount":4,"location":["letter:D","a.mp3"],"grid":[[120,128,1],[15120,128,1]]},
      {"rekordboxId":"2","durationMs":2000,"location":["letter:D","b.mp3"]},
      {"rekordboxId":"3","durationMs":3000},
      {"rekordboxId":"2","durationMs":2500,"location":["letter:D","b.mp3"]}],
    "playlists":[
      {"name":"L","kind":"list","tracks":[["1"],["99"],["2"]]},
      {"name":"F1","kind":"folder","tracks":[["1"]],"children":[
        {"name":"F2","kind":"folder","children":[{"name":"F3","kind":"list","tracks":[["3"]]}]}]},
      {"name":"S","kind":"smart","tracks":[["3"]]},
      {"name":"P","kind":"list","children":[{"name":"X","kind":"list"}]}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // The repeated id 2 counts as a track of its own, which makes 4. Playlists are L, F1, F2, F3, S
  // and P, without X because P is a list. Items are 2 in L, 1 in F3 and 1 in S; F1's own entry is
  // dropped.
  EXPECT_EQ(summary_text(r.value()), R"({"tracks":4,"cues":0,"playlists":6,"items":4})");

  // The time of the source row serves as the reference for the rest of the test: the volume's
  // last_seen and the tracks' added_at and updated_at must equal it, so one import uses one time
  // throughout.
  const int64_t now = lib.scalar("SELECT imported_at FROM import_source");
  // The product name was sent empty and stays empty, while the version was not sent and shows as a
  // question mark.
  EXPECT_EQ(lib.text("SELECT detail FROM import_source"), "s.xml ( ?)");
  EXPECT_EQ(lib.text("SELECT kind FROM import_source"), "rekordbox");

  // The known volume keeps its id and label and is touched.
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM volume"), 1);
  EXPECT_EQ(lib.scalar("SELECT id FROM volume"), old_volume);
  EXPECT_EQ(lib.text("SELECT label FROM volume"), "Old label");
  EXPECT_EQ(lib.scalar("SELECT last_seen FROM volume"), now);

  // The import sets pending, no audio hash and 2 channels on every track here, although the
  // payload says nothing about channels.
  EXPECT_EQ(lib.text("SELECT group_concat(id || ',' || hash_state || ',' || channels || ',' || "
                     "ifnull(audio_hash,'-') || ',' || (added_at = " +
                     std::to_string(now) +
                     " AND updated_at = added_at) || ',' || updated_by, ';') FROM "
                     "(SELECT * FROM track ORDER BY id)"),
            "1,pending,2,-,1,import;2,pending,2,-,1,import;3,pending,2,-,1,import;"
            "4,pending,2,-,1,import");
  // The text is four values run together: title T, year 1999, play count 4 and sample rate 44100.
  EXPECT_EQ(lib.text("SELECT title || year || play_count || sample_rate FROM track WHERE id=1"),
            "T1999444100");

  // Two payload tracks on one path share the file row, which ends on the later track.
  EXPECT_EQ(lib.text("SELECT group_concat(rel_path || '>' || track_id || ',' || state || ',' || "
                     "size_bytes || ',' || mtime_ms, ';') FROM (SELECT * FROM file ORDER BY id)"),
            "a.mp3>1,missing,0,0;b.mp3>4,missing,0,0");

  // Every track has an analysis row; values are bound by kind, the grid as text.
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM analysis WHERE analyzer_ver='rekordbox-import'"), 4);
  // The payload sends bpm as the whole number 128, yet the column must hold a real; the grid is
  // stored as text and not as a blob.
  EXPECT_EQ(lib.text("SELECT typeof(bpm) || typeof(beatgrid) || musical_key FROM analysis "
                     "WHERE track_id=1"),
            "realtextAm");
  // Grid entries sent as bare arrays are stored as objects with named members, and the whole bpm
  // gains its ".0".
  EXPECT_EQ(lib.text("SELECT beatgrid FROM analysis WHERE track_id=1"),
            R"([{"atMs":120,"bpm":128.0,"beat":1},{"atMs":15120,"bpm":128.0,"beat":1}])");
  // Track 3 sent neither tempo nor grid, and both columns are NULL: an absent grid is not stored
  // as an empty list.
  EXPECT_EQ(lib.text("SELECT typeof(bpm) || typeof(beatgrid) FROM analysis WHERE track_id=3"),
            "nullnull");

  // Crates: kinds as sent, ranks by position, parents chained.
  EXPECT_EQ(lib.text("SELECT group_concat(name || ':' || kind || ':' || ifnull(parent_id,'-') || "
                     "':' || rank || ':' || ifnull(smart_query,'-'), ' ') FROM "
                     "(SELECT * FROM playlist ORDER BY id)"),
            "L:list:-:a000000:- F1:folder:-:a000001:- F2:folder:2:a000000:- "
            "F3:list:3:a000000:- S:smart:-:a000002:- P:list:-:a000003:-");
  // Unknown ids are skipped but keep their rank; duplicate ids go to the later track.
  EXPECT_EQ(lib.text("SELECT group_concat(playlist_id || ':' || track_id || ':' || rank, ' ') "
                     "FROM (SELECT * FROM playlist_item ORDER BY id)"),
            "1:1:a000000 1:4:a000002 4:3:a000000 5:3:a000000");
  // A playlist has no id in the payload, so its name serves as the foreign id. Both tracks sent as
  // 2 keep a link of their own, to library ids 2 and 4.
  EXPECT_EQ(lib.text("SELECT group_concat(entity || ':' || entity_id || ':' || foreign_id, ' ') "
                     "FROM (SELECT * FROM import_link ORDER BY entity, entity_id)"),
            "playlist:1:L playlist:2:F1 playlist:3:F2 playlist:4:F3 playlist:5:S playlist:6:P "
            "track:1:1 track:2:2 track:3:3 track:4:2");
}

// A field that is absent or null becomes a question mark, while one sent as an empty string stays
// empty. That is why the last case gives " ( )" and not " (? ?)".
TEST(CollectionImport, DetailText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("source":"D:/exports/collection.xml","productName":"rekordbox","productVersion":"6.8.5")",
       "D:/exports/collection.xml (rekordbox 6.8.5)"},
      {R"("source":"x.xml")", "x.xml (? ?)"},
      {R"("source":"x.xml","productName":null,"productVersion":"7")", "x.xml (? 7)"},
      {R"("source":"","productName":"","productVersion":"")", " ( )"},
  };
  for (auto [fields, detail] : cases) {
    TempLibrary lib;
    auto r = import_text(lib, std::string("{") + fields + R"(,"tracks":[],"playlists":[]})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(summary_text(r.value()), R"({"tracks":0,"cues":0,"playlists":0,"items":0})");
    // Even an import with no tracks and no playlists leaves its source row.
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM import_source"), 1);
    EXPECT_EQ(lib.text("SELECT detail FROM import_source"), detail);
  }
}

// Importing the same document again does not recognise its earlier tracks, cues or playlists: each
// gets a second set of rows. Volumes and file rows are keyed by place and so are reused.
TEST(CollectionImport, ReImport) {
  TempLibrary lib;
  const std::string payload = R"({"source":"x","tracks":[
      {"rekordboxId":"1","durationMs":1000,"location":["letter:D","a.mp3"],
       "cues":[{"kind":"hot","positionMs":1}]},
      {"rekordboxId":"2","durationMs":2000,"location":["name:USB","b.mp3"]}],
    "playlists":[{"name":"F","kind":"folder","children":[{"name":"L","kind":"list",
      "tracks":[["2"],["1"]]}]}]})";
  ASSERT_TRUE(import_text(lib, payload).ok());
  const std::string volumes = lib.text("SELECT group_concat(id || fs_uuid) FROM volume");
  // Both imports could fall on the same clock reading. Setting the times to 0 in between makes
  // sure that a matching last_seen comes from the second import.
  lib.exec("UPDATE volume SET last_seen = 0");
  auto second = import_text(lib, payload);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(summary_text(second.value()), R"({"tracks":2,"cues":1,"playlists":2,"items":2})");

  EXPECT_EQ(lib.scalar("SELECT count(*) FROM import_source"), 2);
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM track"), 4);
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM cue"), 2);
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM playlist"), 4);
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM playlist_item"), 4);
  EXPECT_EQ(lib.text("SELECT group_concat(id || fs_uuid) FROM volume"), volumes);
  // Both volumes must carry the newest import time, so the second import touched letter:D and
  // name:USB alike.
  EXPECT_EQ(lib.scalar("SELECT count(*) FROM volume WHERE last_seen = "
                       "(SELECT max(imported_at) FROM import_source)"),
            2);
  // The file rows are shared and now belong to the second import's tracks.
  EXPECT_EQ(lib.text("SELECT group_concat(rel_path || '>' || track_id, ' ') FROM (SELECT * FROM "
                     "file ORDER BY id)"),
            "a.mp3>3 b.mp3>4");

  // So the first import's tracks export without a location.
  JValue doc = json(export_text(lib));
  // Tracks 1 and 2 lost their file rows to tracks 3 and 4, since a volume holds a path once. They
  // are still exported, with a null location.
  const auto& tracks = doc.find("tracks")->items;
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_TRUE(tracks[0].find("location")->is_null());
  EXPECT_TRUE(tracks[1].find("location")->is_null());
  EXPECT_EQ(tracks[2].find("location")->find("relPath")->s, "a.mp3");
  EXPECT_EQ(tracks[3].find("location")->find("relPath")->s, "b.mp3");
}

// ---- Export details: each case builds a small library by hand and expects the
// whole answer.

constexpr const char* kTrack7 =
    R"({"rekordboxId":"7","title":"Intro","artist":null,"album":null,"remixer":null,"label":null,)"
    R"("genre":null,"year":null,"durationMs":215000,"sampleRate":null,"bitRate":null,"bpm":null,)"
    R"("key":null,"dateAdded":null,"playCount":0,"rating":0,"location":null,"grid":[],"cues":[]})";

// A bare track row with this id and its id as title.
std::string track_row(int id) {
  // Just the columns needed for a valid row are given. The title equals the id, so a track can be
  // recognised in the output, and the duration is 1, which bare_track expects.
  return "INSERT INTO track (id, title, duration_ms, added_at, updated_at, updated_by) VALUES (" +
         std::to_string(id) + ", '" + std::to_string(id) + "', 1, 0, 0, 'x');";
}

// The exported form of track_row(id), with the given cues.
std::string bare_track(int id, const std::string& cues = "[]", const std::string& location = "null",
                       const std::string& grid = "[]", const std::string& bpm = "null") {
  // The other arguments are JSON fragments put in unchanged, so the caller writes numbers as the
  // export does: a stored tempo of 128 has to be passed as 128.0.
  const std::string s = std::to_string(id);
  return R"({"rekordboxId":")" + s + R"(","title":")" + s +
         R"(","artist":null,"album":null,"remixer":null,"label":null,"genre":null,"year":null,)"
         R"("durationMs":1,"sampleRate":null,"bitRate":null,"bpm":)" +
         bpm + R"(,"key":null,"dateAdded":null,"playCount":0,"rating":0,"location":)" + location +
         R"(,"grid":)" + grid + R"(,"cues":)" + cues + "}";
}

// Tempo and grid are SQL fragments, so the caller adds quotes, NULL or a CAST. That lets cases
// store odd values: a grid kept as a blob with blanks around it is still read, while bad JSON, a
// lone object, a fractional atMs or an empty blob export as an empty grid.
std::string analysis_row(int id, const std::string& bpm, const std::string& beatgrid) {
  return "INSERT INTO analysis (track_id, bpm, beatgrid, analyzer_ver, analyzed_at) VALUES (" +
         std::to_string(id) + ", " + bpm + ", " + beatgrid + ", 'x', 0);";
}

// Parent and deleted are SQL fragments, while name, kind and rank are quoted here. Rank is
// compared as text: a1000000 sorts before a100001, because at the seventh character 0 comes before
// 1, so Big is exported ahead of Small although its number is larger.
std::string crate_row(int id, const std::string& parent, const std::string& name,
                      const std::string& kind, const std::string& rank,
                      const std::string& deleted = "NULL") {
  return "INSERT INTO playlist (id, parent_id, name, kind, rank, deleted_at, updated_at, "
         "updated_by) VALUES (" +
         std::to_string(id) + ", " + parent + ", '" + name + "', '" + kind + "', '" + rank + "', " +
         deleted + ", 0, 'x');";
}

// Entries are exported by rank, not in the order they were added. List Inner gets track 2 at
// a000001, then 1 at a000000, then 2 at a000002, and comes out as 1, 2, 2.
std::string entry_row(int crate, int track, const std::string& rank,
                      const std::string& deleted = "NULL") {
  return "INSERT INTO playlist_item (playlist_id, track_id, rank, added_at, deleted_at, "
         "updated_by) VALUES (" +
         std::to_string(crate) + ", " + std::to_string(track) + ", '" + rank + "', 0, " + deleted +
         ", 'x');";
}

// The position goes in as raw SQL, so a case can store the text 'x' in it. The export then leaves
// out that cue alone and keeps the track with its other cues.
std::string cue_row(int track, const std::string& kind, const std::string& pos,
                    const std::string& deleted = "NULL") {
  return "INSERT INTO cue (track_id, kind, position_ms, deleted_at, updated_at, updated_by) "
         "VALUES (" +
         std::to_string(track) + ", '" + kind + "', " + pos + ", " + deleted + ", 0, 'x');";
}

// The position is given as it appears in the export: a cue stored at 10 is expected as 10.0.
std::string cue_json(const std::string& kind, const std::string& pos) {
  return R"({"kind":")" + kind + R"(","slot":null,"positionMs":)" + pos +
         R"(,"lengthMs":null,"color":null,"label":null})";
}

// With no ids the result still has an empty tracks array. That is the expected form for a list
// whose entries all dropped out, such as First, whose one entry names the missing track 99.
std::string list_json(const std::string& name, const std::vector<int>& ids) {
  std::string refs;
  for (int id : ids)
    refs += (refs.empty() ? "" : ",") + (R"({"rekordboxId":")" + std::to_string(id) + "\"}");
  return R"({"name":")" + name + R"(","kind":"list","tracks":[)" + refs + "]}";
}

// The children come as finished JSON, already joined with commas, so calls can be nested to build
// a tree; an empty string gives an empty array.
std::string folder_json(const std::string& name, const std::string& children) {
  return R"({"name":")" + name + R"(","kind":"folder","children":[)" + children + "]}";
}

// The comparison is on the whole text, so member order, number format and the order of tracks and
// crates count as well as the values.
TEST(CollectionExport, Documents) {
  struct Case {
    const char* what;
    // Some cases switch foreign keys off first, since they need rows that point at nothing, such
    // as a file on volume 42 or an entry for track 99.
    std::string setup;
    std::string expected;
  };
  // The same text is both stored and expected, so a grid already in the exported form must pass
  // through unchanged.
  const std::string grid2 =
      R"([{"atMs":120,"bpm":128.0,"beat":1},{"atMs":15120,"bpm":128.0,"beat":1}])";
  // A track with several file rows is exported once for each, and its cues go on the first copy
  // alone so they aren't repeated. Volume 42 doesn't exist, so that copy has a null location. In
  // the crate tree, smart crates, crates under a list, a smart or a deleted crate, and crates
  // whose parents form a loop never appear.
  const std::vector<Case> cases = {
      {"empty library", "", R"({"tracks":[],"playlists":[]})"},
      {"bare track",
       "INSERT INTO track (id, title, duration_ms, added_at, updated_at, updated_by) "
       "VALUES (7, 'Intro', 215000, 0, 0, 'x');",
       std::string(R"({"tracks":[)") + kTrack7 + R"(],"playlists":[]})"},
      {"every column",
       "INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES (3, 'letter:D', 'L', 0);"
       "INSERT INTO track (id, title, artist, album, remixer, label, genre, year, duration_ms, "
       "sample_rate, play_count, added_at, updated_at, updated_by) VALUES (-4, 'T', 'A', 'Al', "
       "'R', 'Lb', 'G', 2001, 1000, 44100, 9, 0, 0, 'x');"
       "INSERT INTO analysis (track_id, bpm, musical_key, beatgrid, analyzer_ver, analyzed_at) "
       "VALUES (-4, 0.1, 'Am', '" +
           grid2 +
           "', 'x', 0);"
           "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
           "first_seen, "
           "last_seen) VALUES (3, 'M/a.mp3', 0, 0, -4, 'dead', 0, 0);"
           "INSERT INTO cue (track_id, kind, slot, position_ms, length_ms, color, label, "
           "updated_at, "
           "updated_by) VALUES (-4, 'loop', 2, 500, 250.5, '#00ff00', 'L\"1', 0, 'x');",
       R"({"tracks":[{"rekordboxId":"-4","title":"T","artist":"A","album":"Al","remixer":"R",)"
       R"("label":"Lb","genre":"G","year":2001,"durationMs":1000,"sampleRate":44100,)"
       R"("bitRate":null,"bpm":0.1,"key":"Am","dateAdded":null,"playCount":9,"rating":0,)"
       R"("location":{"volumeKey":"letter:D","relPath":"M/a.mp3"},"grid":)" +
           grid2 +
           R"(,"cues":[{"kind":"loop","slot":2,"positionMs":500.0,"lengthMs":250.5,)"
           R"("color":"#00ff00","label":"L\"1"}]}],"playlists":[]})"},
      {"bpm whole or missing, grid forms",
       track_row(1) + analysis_row(1, "128", "NULL") + track_row(2) +
           analysis_row(2, "NULL", "CAST(' \t\r\n[[120, 128, 1]] \n' AS BLOB)") + track_row(3) +
           analysis_row(3, "127.5", "'not json'") + track_row(4) +
           analysis_row(4, "NULL", "'{\"atMs\":1,\"bpm\":1,\"beat\":1}'") + track_row(5) +
           analysis_row(5, "NULL", "'[{\"atMs\":1.5,\"bpm\":1,\"beat\":1}]'") + track_row(6) +
           analysis_row(6, "NULL", "X''"),
       R"({"tracks":[)" + bare_track(1, "[]", "null", "[]", "128.0") + "," +
           bare_track(2, "[]", "null", R"([{"atMs":120,"bpm":128.0,"beat":1}])") + "," +
           bare_track(3, "[]", "null", "[]", "127.5") + "," + bare_track(4) + "," + bare_track(5) +
           "," + bare_track(6) + R"(],"playlists":[]})"},
      {"tombstones",
       track_row(1) + track_row(2) + "UPDATE track SET deleted_at = 1 WHERE id = 2;" +
           cue_row(1, "hot", "10") + cue_row(1, "memory", "20", "5") +
           crate_row(1, "NULL", "L", "list", "a000000") + entry_row(1, 1, "a000000") +
           entry_row(1, 2, "a000001") + entry_row(1, 1, "a000002", "9"),
       R"({"tracks":[)" + bare_track(1, "[" + cue_json("hot", "10.0") + "]") +
           R"(],"playlists":[)" + list_json("L", {1}) + "]}"},
      {"several file rows, cues by position on the first copy",
       "PRAGMA foreign_keys=OFF;"
       "INSERT INTO volume (id, fs_uuid, label, last_seen) VALUES (1, 'letter:D', 'L', 0);" +
           track_row(1) + cue_row(1, "hot", "5000") + cue_row(1, "memory", "1000") +
           cue_row(1, "grid", "3000") +
           "INSERT INTO file (volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
           "first_seen, last_seen) VALUES (1, 'a.mp3', 0, 0, 1, 'present', 0, 0), "
           "(1, 'b.mp3', 0, 0, 1, 'missing', 0, 0), (42, 'c.mp3', 0, 0, 1, 'dead', 0, 0);" +
           crate_row(1, "NULL", "L", "list", "a000000") + entry_row(1, 1, "a000000"),
       R"({"tracks":[)" +
           bare_track(1,
                      "[" + cue_json("memory", "1000.0") + "," + cue_json("grid", "3000.0") + "," +
                          cue_json("hot", "5000.0") + "]",
                      R"({"volumeKey":"letter:D","relPath":"a.mp3"})") +
           "," + bare_track(1, "[]", R"({"volumeKey":"letter:D","relPath":"b.mp3"})") + "," +
           bare_track(1) + R"(],"playlists":[)" + list_json("L", {1}) + "]}"},
      {"crate tree",
       "PRAGMA foreign_keys=OFF;" + track_row(1) + track_row(2) +
           // Root order comes from the rank text, not the id.
           crate_row(1, "NULL", "Second", "folder", "a000001") +
           crate_row(2, "NULL", "First", "list", "a000000") +
           crate_row(3, "1", "EmptyFolder", "folder", "a000001") +
           crate_row(4, "1", "Inner", "list", "a000000") +
           crate_row(5, "4", "BelowList", "list", "a000000") +
           crate_row(6, "NULL", "Smart", "smart", "a000002") +
           crate_row(7, "6", "BelowSmart", "list", "a000000") +
           crate_row(8, "NULL", "Gone", "folder", "a000003", "1") +
           crate_row(9, "8", "BelowGone", "list", "a000000") +
           crate_row(10, "11", "LoopA", "folder", "a000000") +
           crate_row(11, "10", "LoopB", "folder", "a000000") +
           crate_row(12, "12", "Self", "folder", "a000000") +
           crate_row(13, "NULL", "Big", "list", "a1000000") +
           crate_row(14, "NULL", "Small", "list", "a100001") +
           // The folder's own entries are not exported; a list may hold a track twice.
           entry_row(1, 1, "a000000") + entry_row(4, 2, "a000001") + entry_row(4, 1, "a000000") +
           entry_row(4, 2, "a000002") + entry_row(2, 99, "a000000") + entry_row(5, 1, "a000000") +
           entry_row(6, 1, "a000000"),
       R"({"tracks":[)" + bare_track(1) + "," + bare_track(2) + R"(],"playlists":[)" +
           list_json("First", {}) + "," +
           folder_json("Second",
                       list_json("Inner", {1, 2, 2}) + "," + folder_json("EmptyFolder", "")) +
           "," + list_json("Big", {}) + "," + list_json("Small", {}) + "]}"},
      {"rows that don't fit are left out",
       "PRAGMA foreign_keys=OFF;" + track_row(1) + track_row(2) + track_row(3) + track_row(4) +
           track_row(5) +
           "UPDATE track SET title = CAST(X'C328' AS TEXT) WHERE id = 2;"
           "UPDATE track SET duration_ms = 'long' WHERE id = 3;"
           "UPDATE track SET title = X'35' WHERE id = 4;" +
           analysis_row(5, "'fast'", "NULL") + cue_row(1, "hot", "'x'") +
           cue_row(1, "memory", "7") +
           "INSERT INTO cue (track_id, kind, position_ms, label, updated_at, updated_by) VALUES "
           "(1, 'hot', 8, CAST(X'FF' AS TEXT), 0, 'x');" +
           crate_row(1, "NULL", "L", "list", "a000000") +
           "INSERT INTO playlist (id, name, kind, rank, updated_at, updated_by) VALUES "
           "(2, X'41', 'list', 'a000001', 0, 'x');" +
           crate_row(3, "NULL", "F", "folder", "a000002") +
           "INSERT INTO playlist (id, parent_id, name, kind, rank, updated_at, updated_by) VALUES "
           "(4, 3, 'Bad parent', 'list', 'a000000', 0, 'x'), "
           "(5, 'three', 'Text parent', 'list', 'a000001', 0, 'x');" +
           entry_row(1, 1, "a000000") + entry_row(1, 2, "a000001") + entry_row(1, 3, "a000002") +
           entry_row(1, 4, "a000003") + entry_row(1, 5, "a000004") +
           "INSERT INTO playlist_item (playlist_id, track_id, rank, added_at, updated_by) VALUES "
           "(1, 'one', 'a000005', 0, 'x');"
           "UPDATE playlist SET parent_id = 3.5 WHERE id = 4;",
       R"({"tracks":[)" + bare_track(1, "[" + cue_json("memory", "7.0") + "]") +
           R"(],"playlists":[)" + list_json("L", {1}) + "," + folder_json("F", "") + "]}"},
  };
  // In the last case a value of the wrong type or with invalid UTF-8 removes the whole record it
  // belongs to. Tracks 2 to 5 go because of a title, a duration or a tempo, and the entries naming
  // them go too, so list L keeps just track 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new library, since the setups reuse the same small ids.
    TempLibrary lib;
    if (!c.setup.empty()) lib.exec(c.setup);
    EXPECT_EQ(export_text(lib), c.expected);
  }
}

// A query that is cut off partway must not look like one that reached its last row. Otherwise the
// export could return a shorter library as if it were complete.
TEST(CollectionExport, SteppingFailureFailsTheExport) {
  TempLibrary lib;
  std::string payload = R"({"source":"x","tracks":[)";
  // With 300 tracks and a cue on each, the export takes enough steps for the chosen points to fall
  // in different parts of it.
  for (int i = 0; i < 300; ++i) {
    payload += (i ? "," : "") + (R"({"rekordboxId":")" + std::to_string(i) +
                                 R"(","durationMs":1,"cues":[{"kind":"hot","positionMs":1}]})");
  }
  payload += R"(],"playlists":[]})";
  ASSERT_TRUE(import_text(lib, payload).ok());
  // Preparing statements can cost progress calls too. With that done beforehand, the counting run
  // and the later runs go through the same steps.
  ASSERT_TRUE(export_collection(lib.db()).ok());  // the statements are now prepared

  // Counts progress calls through one whole export, then interrupts at points
  // spread over it: every one must fail the export, none may shorten it.
  int64_t budget = std::numeric_limits<int64_t>::max();
  // The lock is held just while the handler is set and released on return, because the export
  // takes it again. ASSERT leaves the lambda alone, not the test.
  auto set_handler = [&](bool on) {
    auto g = lib.db().lock();
    ASSERT_TRUE(g.ok());
    if (on) {
      // An interval of 1 asks for a call at about every virtual machine instruction. Each call
      // takes one from the budget, and a nonzero return interrupts the statement. A budget of 3
      // lets three calls pass, leaving 2, 1 and 0, and stops at the fourth.
      sqlite3_progress_handler(
          g->conn().raw(), 1, [](void* p) -> int { return --*static_cast<int64_t*>(p) < 0; },
          &budget);
    } else {
      sqlite3_progress_handler(g->conn().raw(), 0, nullptr, nullptr);
    }
  };
  set_handler(true);
  ASSERT_TRUE(export_collection(lib.db()).ok());
  // The budget began at the largest value, so what is gone from it after one full export is the
  // number of calls that export makes.
  const int64_t total = std::numeric_limits<int64_t>::max() - budget;
  ASSERT_GT(total, 100);
  // All four budgets are below the total, so the handler must fire before the export ends. The
  // last one, total - 2, stops it at the last call but one, where nearly everything has already
  // been read.
  for (int64_t allowed : {total / 10, total / 2, total * 9 / 10, total - 2}) {
    SCOPED_TRACE(allowed);
    budget = allowed;
    auto r = export_collection(lib.db());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "interrupted");
  }
  // With more budget than a full run uses, the same connection must export again, so the
  // interruptions left nothing behind that blocks it.
  budget = total + 1;
  EXPECT_TRUE(export_collection(lib.db()).ok());
  // The handler points at the local budget, which is destroyed before the library because it was
  // declared later. Left in place, it could write to a variable that is gone.
  set_handler(false);
}

// JSON has no form for NaN or infinity, so both are written as null, just like a missing tempo. A
// whole tempo keeps its ".0".
TEST(CollectionExport, BpmField) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {128.0, R"({"bpm":128.0})"},
      {127.99, R"({"bpm":127.99})"},
      {std::nullopt, R"({"bpm":null})"},
      {std::numeric_limits<double>::quiet_NaN(), R"({"bpm":null})"},
      {-std::numeric_limits<double>::infinity(), R"({"bpm":null})"},
  };
  for (auto [bpm, text] : cases) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    write_bpm_field(w, bpm);
    w.end_object();
    EXPECT_EQ(out, text);
  }
}

// ---- The command entries.

TEST(CollectionCommands, Entries) {
  // The import cases share this library and run in order, so what one of them leaves behind would
  // show in the export at the end.
  TempLibrary lib;
  CommandTable table;
  register_collection_commands(table);
  const CommandEntry* imp = table.find("import_collection");
  const CommandEntry* exp = table.find("export_collection");
  // These two checks stop the test if a name is not registered, since both pointers are followed
  // below.
  ASSERT_NE(imp, nullptr);
  ASSERT_NE(exp, nullptr);
  EXPECT_EQ(imp->mode, Mode::Async);
  EXPECT_EQ(exp->mode, Mode::Async);

  AppStates states;
  states.db = lib.shared_db();
  struct Case {
    std::string args;
    bool ok;
    std::string text;
  };
  // The first two fail while the arguments are read, and the error names the argument and the
  // command. The third is read without complaint and fails in the database, so it carries the bare
  // CHECK message. The last one uses the array form for its playlist.
  const std::vector<Case> cases = {
      {"{}", false,
       "invalid args `payload` for command `import_collection`: command import_collection "
       "missing required key payload"},
      {R"({"payload":{"source":"x","tracks":[{"rekordboxId":"1"}],"playlists":[]}})", false,
       "invalid args `payload` for command `import_collection`: missing field `durationMs`"},
      {R"({"payload":{"source":"x","tracks":[{"rekordboxId":"1","durationMs":5,
          "cues":[{"kind":"cue","positionMs":1}]}],"playlists":[]}})",
       false, "CHECK constraint failed: kind IN ('hot','memory','load','grid','loop')"},
      {R"({"payload":{"source":"x","tracks":[{"rekordboxId":"1","title":"1","durationMs":1}],
          "playlists":[["L","list",[],[["1"]]]]}})",
       true, R"({"tracks":1,"cues":0,"playlists":1,"items":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    JValue args = json(c.args);
    Reply r = imp->run(states, &args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
  JValue none = json("{}");
  Reply r = exp->run(states, &none);
  ASSERT_TRUE(r.ok) << r.text;
  // Track 1 and list L are all there is, so the import that failed on its cue kind kept nothing.
  // The payload's title and duration were both 1 to match what bare_track builds.
  EXPECT_EQ(r.text,
            R"({"tracks":[)" + bare_track(1) + R"(],"playlists":[)" + list_json("L", {1}) + "]}");
}

}  // namespace
}  // namespace vesko
