// Reading collection documents into records, writing records back, order text.
#include "commands/collection_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/order_text.hpp"
#include "support/collection_support.hpp"

namespace vesko {
namespace {

using test::json;

// The text is spliced in unparsed, so it may be a track in either form or something that is no
// track at all. The payload around it leaves nothing else to complain about, so a reason reported
// for the result comes from the track.
std::string payload_with_track(const std::string& track) {
  return R"({"source":"x","tracks":[)" + track + R"(],"playlists":[]})";
}

// A folder chain `levels` deep, as objects or as arrays.
std::string nested_folders(int levels, bool array_form) {
  // Both texts grow by one folder per pass. The closing pieces are identical, so appending them
  // nests correctly without reversing. The innermost folder ends up with an empty list of
  // children.
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    // Each folder costs two brackets in either form, one for the record and one for its children.
    // 256 levels plus the payload object and the playlists list therefore make 514 nested
    // brackets, which the JSON parser has to accept before the reader can judge the folder depth.
    if (array_form) {
      open += R"(["f","folder",[)";
      close += "]]";
    } else {
      open += R"({"name":"f","kind":"folder","children":[)";
      close += "]}";
    }
  }
  return R"({"source":"x","tracks":[],"playlists":[)" + open + close + "]}";
}

struct ReasonCase {
  const char* what;
  std::string doc;
  std::string reason;  // empty: the document reads
};

// Runs the payload reader over one document per rule and checks the exact reason. The rows fix
// which nulls read (year, or location in array form) and which do not (playCount, grid, cues,
// rekordboxId). They also fix that the first fault met is the one reported: {"durationMs":1.5}
// complains of the fraction although rekordboxId is missing too, since a missing field can be
// known once the object ends.
TEST(CollectionRecords, ReasonTexts) {
  // In array form a track has sixteen places in fixed order: rekordboxId first, year eighth,
  // durationMs ninth, playCount thirteenth, then location, grid and cues. Eleven values stop short
  // of key and are refused even though key may be null, whereas fourteen values read, so grid and
  // cues may be left off the end. Seventeen values are one too many.
  const std::vector<ReasonCase> cases = {
      {"missing durationMs", payload_with_track(R"({"rekordboxId":"1"})"),
       "missing field `durationMs`"},
      {"missing rekordboxId", payload_with_track(R"({"durationMs":1})"),
       "missing field `rekordboxId`"},
      {"missing playlists", R"({"source":"x","tracks":[]})", "missing field `playlists`"},
      {"missing source", R"({"tracks":[],"playlists":[]})", "missing field `source`"},
      {"playCount null",
       payload_with_track(R"({"rekordboxId":"1","durationMs":1,"playCount":null})"),
       "invalid type: null, expected i64"},
      {"year null reads", payload_with_track(R"({"rekordboxId":"1","durationMs":1,"year":null})"),
       ""},
      {"durationMs with fraction",
       payload_with_track(R"({"rekordboxId":"1","durationMs":215000.0})"),
       "invalid type: floating point `215000.0`, expected i64"},
      {"durationMs above i64",
       payload_with_track(R"({"rekordboxId":"1","durationMs":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"grid null", payload_with_track(R"({"rekordboxId":"1","durationMs":1,"grid":null})"),
       "invalid type: null, expected a sequence"},
      {"cues null", payload_with_track(R"({"rekordboxId":"1","durationMs":1,"cues":null})"),
       "invalid type: null, expected a sequence"},
      {"title integer", payload_with_track(R"({"rekordboxId":"1","durationMs":1,"title":5})"),
       "invalid type: integer `5`, expected a string"},
      {"rekordboxId null", payload_with_track(R"({"rekordboxId":null,"durationMs":1})"),
       "invalid type: null, expected a string"},
      {"bpm text", payload_with_track(R"({"rekordboxId":"1","durationMs":1,"bpm":"128"})"),
       "invalid type: string \"128\", expected f64"},
      {"track as text", payload_with_track(R"("x")"),
       "invalid type: string \"x\", expected struct ParsedTrack"},
      {"tracks as object", R"({"source":"x","tracks":{},"playlists":[]})",
       "invalid type: map, expected a sequence"},
      {"payload as boolean", "true", "invalid type: boolean `true`, expected struct ImportPayload"},
      {"duplicate key", payload_with_track(R"({"rekordboxId":"1","durationMs":1,"durationMs":2})"),
       "duplicate field `durationMs`"},
      {"first fault in document order", payload_with_track(R"({"durationMs":1.5})"),
       "invalid type: floating point `1.5`, expected i64"},
      {"unknown keys ignored",
       payload_with_track(
           R"({"rekordboxId":"1","durationMs":1,"bitRate":"x","dateAdded":null,"rating":[1]})"),
       ""},
      {"location one value",
       payload_with_track(R"({"rekordboxId":"1","durationMs":1,"location":["letter:D"]})"),
       "invalid length 1, expected struct Location with 2 elements"},
      {"location missing relPath",
       payload_with_track(R"({"rekordboxId":"1","durationMs":1,"location":{"volumeKey":"v"}})"),
       "missing field `relPath`"},
      {"grid bpm null",
       payload_with_track(
           R"({"rekordboxId":"1","durationMs":1,"grid":[{"atMs":1,"bpm":null,"beat":1}]})"),
       "invalid type: null, expected f64"},
      {"grid too many values",
       payload_with_track(R"({"rekordboxId":"1","durationMs":1,"grid":[[1,128,1,4]]})"),
       "invalid length 4, expected fewer elements in array"},
      {"cue too few values",
       payload_with_track(R"({"rekordboxId":"1","durationMs":1,"cues":[["hot"]]})"),
       "invalid length 1, expected struct Cue with 6 elements"},
      {"cue kind boolean",
       payload_with_track(R"({"rekordboxId":"1","durationMs":1,"cues":[{"kind":true}]})"),
       "invalid type: boolean `true`, expected a string"},
      {"track array too short",
       payload_with_track(R"(["1",null,null,null,null,null,null,null,1,null,null])"),
       "invalid length 11, expected struct ParsedTrack with 16 elements"},
      {"track array playCount null",
       payload_with_track(R"(["1",null,null,null,null,null,null,null,1,null,null,null,null])"),
       "invalid type: null, expected i64"},
      {"track array location null",
       payload_with_track(R"(["1",null,null,null,null,null,null,null,1,null,null,null,0,null])"),
       ""},
      {"track array too long",
       payload_with_track(
           R"(["1",null,null,null,null,null,null,null,1,null,null,null,0,null,[],[],7])"),
       "invalid length 17, expected fewer elements in array"},
      {"payload array empty", "[]",
       "invalid length 0, expected struct ImportPayload with 5 elements"},
      {"node one value", R"({"source":"x","tracks":[],"playlists":[["a"]]})",
       "invalid length 1, expected struct PlaylistNode with 4 elements"},
      {"node children null", R"({"source":"x","tracks":[],"playlists":[["a","folder",null]]})",
       "invalid type: null, expected a sequence"},
      {"entry no value",
       R"({"source":"x","tracks":[],"playlists":[{"name":"a","kind":"list","tracks":[[]]}]})",
       "invalid length 0, expected struct PlaylistTrackRef with 1 element"},
      {"entry missing id",
       R"({"source":"x","tracks":[],"playlists":[{"name":"a","kind":"list","tracks":[{}]}]})",
       "missing field `rekordboxId`"},
      {"256 levels of objects", nested_folders(256, false), ""},
      {"257 levels of objects", nested_folders(257, false), kCrateTreeTooDeep},
      {"256 levels of arrays", nested_folders(256, true), ""},
      {"257 levels of arrays", nested_folders(257, true), kCrateTreeTooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_import_payload(json(c.doc));
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // Has to be fatal: a document that reads has no reason to compare. The fatal check leaves
      // the test function, so later rows do not run after such a failure.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

// The two full tracks cross the forms: the object track holds its location, grid point and cue as
// arrays, the array track holds them as objects. Equal records therefore show that the form is
// chosen anew at each level and not inherited from the enclosing record. The whole-number bpm 128
// and the 128.0 in the other grid also have to give one value.
TEST(CollectionRecords, DefaultsAndForms) {
  // The same track in object form and in array form, and a bare track.
  auto doc = json(R"({"source":"s","productName":"rekordbox","productVersion":null,
    "tracks":[
      {"rekordboxId":"1","title":"T","year":2001,"durationMs":215000,"bpm":128,"key":"Am",
       "playCount":3,"location":["letter:D","Music/a.mp3"],
       "grid":[[120,128,1]],"cues":[["hot",0,1500,null,"#ff0000","Drop"]]},
      ["1","T",null,null,null,null,null,2001,215000,null,128,"Am",3,
       {"volumeKey":"letter:D","relPath":"Music/a.mp3"},
       [{"atMs":120,"bpm":128.0,"beat":1}],
       [{"kind":"hot","slot":0,"positionMs":1500,"color":"#ff0000","label":"Drop"}]],
      {"rekordboxId":"2","durationMs":1}],
    "playlists":[["F","folder",[{"name":"L","kind":"list","tracks":[["1"]]}],[{"rekordboxId":"9"}]]]})");
  auto r = read_import_payload(doc);
  ASSERT_TRUE(r.ok()) << r.error();
  const ImportPayload& p = r.value();
  EXPECT_EQ(p.source, "s");
  EXPECT_EQ(p.product_name, "rekordbox");
  EXPECT_FALSE(p.product_version);
  ASSERT_EQ(p.tracks.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ParsedTrack& t = p.tracks[i];
    EXPECT_EQ(t.rekordbox_id, "1");
    EXPECT_EQ(t.title, "T");
    EXPECT_FALSE(t.artist);
    EXPECT_EQ(t.year, 2001);
    EXPECT_EQ(t.duration_ms, 215000);
    EXPECT_EQ(t.bpm, 128.0);
    EXPECT_EQ(t.key, "Am");
    EXPECT_EQ(t.play_count, 3);
    ASSERT_TRUE(t.location);
    EXPECT_EQ(t.location->volume_key, "letter:D");
    EXPECT_EQ(t.location->rel_path, "Music/a.mp3");
    ASSERT_EQ(t.grid.size(), 1u);
    EXPECT_EQ(t.grid[0].at_ms, 120);
    EXPECT_EQ(t.grid[0].bpm, 128.0);
    EXPECT_EQ(t.grid[0].beat, 1);
    ASSERT_EQ(t.cues.size(), 1u);
    EXPECT_EQ(t.cues[0].kind, "hot");
    EXPECT_EQ(t.cues[0].slot, 0);
    EXPECT_EQ(t.cues[0].position_ms, 1500.0);
    // One cue gives an explicit null for the length and the other leaves the key out; both end up
    // empty.
    EXPECT_FALSE(t.cues[0].length_ms);
    EXPECT_EQ(t.cues[0].color, "#ff0000");
    EXPECT_EQ(t.cues[0].label, "Drop");
  }
  const ParsedTrack& bare = p.tracks[2];
  EXPECT_FALSE(bare.title || bare.year || bare.sample_rate || bare.bpm || bare.key);
  // A plain number and not an optional, so a missing key gives 0, while a written null is refused,
  // as the table above fixes.
  EXPECT_EQ(bare.play_count, 0);
  EXPECT_FALSE(bare.location);
  EXPECT_TRUE(bare.grid.empty());
  EXPECT_TRUE(bare.cues.empty());

  // A folder keeps the entries it carries; the import is what ignores them.
  ASSERT_EQ(p.playlists.size(), 1u);
  EXPECT_EQ(p.playlists[0].kind, "folder");
  ASSERT_EQ(p.playlists[0].children.size(), 1u);
  // The child came as an object inside a folder given as an array, and its entry is again an array
  // of one value, so this follows three changes of form from the payload down.
  EXPECT_EQ(p.playlists[0].children[0].tracks[0].rekordbox_id, "1");
  ASSERT_EQ(p.playlists[0].tracks.size(), 1u);
  EXPECT_EQ(p.playlists[0].tracks[0].rekordbox_id, "9");
}

// Fixes the written layout byte for byte: key order, no spaces, empty optionals as null instead of
// left out, and a decimal point in floating values even when whole, so 1500 becomes 1500.0 while
// integers such as atMs stay bare.
TEST(CollectionRecords, Writers) {
  Cue memory;
  memory.kind = "memory";
  memory.position_ms = 1500;
  std::string out;
  JsonWriter w(out);
  write_json(w, memory);
  EXPECT_EQ(
      out,
      R"({"kind":"memory","slot":null,"positionMs":1500.0,"lengthMs":null,"color":null,"label":null})");

  EXPECT_EQ(grid_list_text({}), "[]");
  EXPECT_EQ(grid_list_text({{120, 128, 1}, {15120, 128, 1}}),
            R"([{"atMs":120,"bpm":128.0,"beat":1},{"atMs":15120,"bpm":128.0,"beat":1}])");

  // What the writers give reads back to the same records.
  auto grid = read_grid_list(json(grid_list_text({{-5, 0.1, -2}})));
  ASSERT_TRUE(grid.ok());
  EXPECT_EQ(grid.value()[0].at_ms, -5);
  // 0.1 has no exact binary form, so exact equality holds only if the writer gives enough digits
  // for the reader to arrive at the same double.
  EXPECT_EQ(grid.value()[0].bpm, 0.1);
  EXPECT_EQ(grid.value()[0].beat, -2);
}

// The stored-grid reader takes a shortcut for the layout the import writes; on
// every text it must agree with reading the parsed document.
TEST(CollectionRecords, StoredGridTextAgreesWithTheDocumentReader) {
  // No row carries an expected result; the document reader supplies it in the loop. The texts sit
  // at the edges where a shortcut could part from it: both ends of the i64 range and one past it,
  // doubles that overflow or underflow, numbers JSON forbids such as 01, 1. and .5, added spaces,
  // keys moved, repeated or missing, and points written as arrays.
  const char* texts[] = {
      "[]",
      " \t\r\n[] \n",
      R"([{"atMs":120,"bpm":128.0,"beat":1},{"atMs":15120,"bpm":127.25,"beat":3}])",
      R"([{"atMs":-0,"bpm":-0,"beat":0}])",
      R"([{"atMs":1,"bpm":-0.0,"beat":1}])",
      R"([{"atMs":1,"bpm":1.28E2,"beat":1},{"atMs":2,"bpm":5e-1,"beat":2}])",
      R"([{"atMs":1,"bpm":0.30000000000000004,"beat":1}])",
      R"([{"atMs":9223372036854775807,"bpm":1,"beat":-9223372036854775808}])",
      R"([{"atMs":9223372036854775808,"bpm":1,"beat":1}])",
      R"([{"atMs":1,"bpm":9223372036854775808,"beat":1}])",
      R"([{"atMs":1,"bpm":123456789012345678901234567890,"beat":1}])",
      R"([{"atMs":1,"bpm":1e999,"beat":1}])",
      R"([{"atMs":1,"bpm":1e-400,"beat":1}])",
      R"([{"atMs":1,"bpm":4.9e-324,"beat":1}])",
      R"([{"atMs":01,"bpm":1,"beat":1}])",
      R"([{"atMs":1,"bpm":1.,"beat":1}])",
      R"([{"atMs":1,"bpm":.5,"beat":1}])",
      R"([{"atMs":1.0,"bpm":1,"beat":1}])",
      R"([{"atMs":1,"bpm":1,"beat":1},])",
      R"([{"atMs":1,"bpm":1,"beat":1}] x)",
      R"([ {"atMs":1, "bpm":1, "beat":1} ])",
      R"([{"bpm":1,"atMs":1,"beat":1}])",
      R"([{"atMs":1,"bpm":1,"beat":1,"beat":2}])",
      R"([{"atMs":1,"bpm":1,"beat":1,"x":{}}])",
      R"([{"atMs":1,"bpm":1}])",
      R"([[1,2,3],{"atMs":1,"bpm":1,"beat":1}])",
      R"({"atMs":1,"bpm":1,"beat":1})",
      "not json",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Stays empty whether the text fails to parse or parses into something that is no grid list.
    // The text reader gives no reason, so those two cases cannot be told apart in the comparison.
    std::optional<std::vector<Grid>> want;
    if (auto doc = parse_json(text); doc.ok()) {
      if (auto grid = read_grid_list(doc.value()); grid.ok()) want = grid.value();
    }
    auto got = read_grid_text(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
      EXPECT_EQ((*got)[i].at_ms, (*want)[i].at_ms);
      // bpm and beat are compared through their written text: == holds -0.0 and 0.0 equal, and the
      // text does not.
      EXPECT_EQ(grid_list_text({(*got)[i]}), grid_list_text({(*want)[i]}));  // sign of zero too
    }
  }
}

// The text is the letter a and the position padded with zeros to six digits, so text order follows
// the numbers up to 999999. Beyond that the width grows and the order breaks, which the last two
// checks record.
TEST(OrderText, PositionsAndTextOrder) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "a000000"},        {1, "a000001"},
      {41, "a000041"},       {999999, "a999999"},
      {1000000, "a1000000"}, {18446744073709551615ull, "a18446744073709551615"}};
  for (auto [pos, text] : cases) EXPECT_EQ(order_text(pos), text) << pos;
  EXPECT_LT(order_text(100000), order_text(1000000));
  // a1000000 and a100001 first differ at their seventh character, 0 against 1, so position 1000000
  // sorts ahead of 100001.
  EXPECT_LT(order_text(1000000), order_text(100001));
}

}  // namespace
}  // namespace vesko
