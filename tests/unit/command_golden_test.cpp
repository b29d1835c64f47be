// Every command of the table, called with valid arguments and with each kind of
// argument fault, answered byte for byte as recorded in tests/golden/
// command_answers.jsonl. Set VESKO_RECORD_ANSWERS=1 to write that file afresh
// from the current code (only when an answer changes on purpose).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "lib/command.hpp"
#include "recording/recorded_sets.hpp"
#include "support/library_fixture.hpp"

namespace vesko {
namespace {

const char* const kAnswersFile = VESKO_SOURCE_DIR "/tests/golden/command_answers.jsonl";

// One argument of a command, as fragments pasted unchanged into the JSON text, so a string value
// carries its own quotes. A null out_of_range means that no such call is made.
struct ArgSpec {
  const char* key;
  const char* valid;  // JSON text; "<dir>" stands for the test's directory
  const char* wrong;  // a value of another kind
  const char* out_of_range = nullptr;
  bool required = true;
};

// One row per command; calls_of turns it into calls. Argument order matters, because the first
// argument is the one that gets repeated and the one dropped when no state is present. State names
// must match those compared one by one in the test's loop, as a name it does not know resets
// nothing.
struct CommandSpec {
  const char* name;
  std::vector<const char*> states;  // the states the command takes, in order
  std::vector<ArgSpec> args;
  // Further calls: a label and the whole argument object.
  std::vector<std::pair<const char*, const char*>> extra = {};
};

ArgSpec u8(const char* key) {
  return {key, "1", "\"1\"", "256"};
}
ArgSpec i64(const char* key, const char* valid = "1") {
  return {key, valid, "\"1\"", "1.5"};
}
// 9223372036854775808 is 2^63, one past the largest i64.
ArgSpec opt_i64(const char* key, const char* valid) {
  return {key, valid, "true", "9223372036854775808", false};
}
// 1e300 is an ordinary double but far above the largest float, about 3.4e38, so it tests the
// narrowing.
ArgSpec f32(const char* key, const char* valid) {
  return {key, valid, "null", "1e300"};
}
ArgSpec f64(const char* key, const char* valid) {
  return {key, valid, "\"0\""};
}
ArgSpec text(const char* key, const char* valid) {
  return {key, valid, "5"};
}
ArgSpec opt_text(const char* key, const char* valid) {
  return {key, valid, "[]", nullptr, false};
}

const char* const kCriteria =
    R"({"text":"a","bpmMin":120,"bpmMax":130.5,"energyMin":1,"energyMax":9,"key":"8A",)"
    R"("genre":"House","unprepped":false,"neverPlayed":true,"missingFiles":null})";
// A full payload with one track that has a location, a grid point and a cue, and a playlist that
// refers to that track by rekordboxId 7. Its import is the first call of the whole run, so
// whatever it stores is there for the later commands.
const char* const kPayload =
    R"({"source":"rekordbox.xml","productName":"rekordbox","productVersion":"6.8",)"
    R"("tracks":[{"rekordboxId":"7","title":"Golden","artist":"A","album":null,)"
    R"("remixer":null,"label":null,"genre":"House","year":2020,"durationMs":200000,)"
    R"("sampleRate":44100,"bpm":124.5,"key":"Am","playCount":3,"location":)"
    R"({"volumeKey":"letter:E","relPath":"Music/golden.mp3"},"grid":[{"atMs":10,"bpm":124.5,)"
    R"("beat":1}],"cues":[{"kind":"hot","slot":0,"positionMs":1000.25,"lengthMs":null,)"
    R"("color":"#FF0000","label":"Drop"}]}],"playlists":[{"name":"Set","kind":"list",)"
    R"("tracks":[{"rekordboxId":"7"}]}]})";
// One item as an object and one as an array of seven values in the order of the object's keys:
// track 2 on deck 1 at 30000 ms with a gain of -3.
const char* const kItems =
    R"([{"trackId":1,"deck":0,"startMs":0,"gainDb":0,"eqLowDb":-1.5,"eqMidDb":0,"eqHighDb":2},)"
    R"([2,1,30000,-3,0,0,0]])";

// Built once, and the rows stay in place, which object_of needs since it compares argument
// addresses. The rows run top to bottom against one library, so their order is part of the
// recorded answers: the import comes first, start_recording before stop_recording, create_set_plan
// before the calls that take a planId. A new command needs a row here, or the count check in the
// test fails.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> specs = {
      {"import_collection",
       {"db"},
       {{"payload", kPayload, "5"}},
       {{"payload as array too short", R"({"payload":["x"]})"},
        {"payload repeated key", R"({"payload":{"source":"a","source":"b","tracks":[],)"
                                 R"("playlists":[]}})"},
        {"payload missing tracks", R"({"payload":{"source":"a","playlists":[]}})"},
        {"track wrong kind", R"({"payload":{"source":"a","tracks":[{"rekordboxId":1,)"
                             R"("durationMs":1}],"playlists":[]}})"},
        {"track missing durationMs", R"({"payload":{"source":"a","tracks":[)"
                                     R"({"rekordboxId":"1"}],"playlists":[]}})"},
        {"cue wrong kind", R"({"payload":{"source":"a","tracks":[{"rekordboxId":"1",)"
                           R"("durationMs":1,"cues":[{"kind":5}]}],"playlists":[]}})"},
        {"location too long", R"({"payload":{"source":"a","tracks":[{"rekordboxId":"1",)"
                              R"("durationMs":1,"location":["a","b","c"]}],"playlists":[]}})"},
        {"grid out of range",
         R"({"payload":{"source":"a","tracks":[{"rekordboxId":"1",)"
         R"("durationMs":1,"grid":[{"atMs":9223372036854775808,"bpm":1,"beat":1}]}],)"
         R"("playlists":[]}})"},
        {"playlist nested wrong", R"({"payload":{"source":"a","tracks":[],"playlists":[)"
                                  R"({"name":"n","kind":"folder","children":[{"name":5}]}]}})"},
        {"playlist ref missing", R"({"payload":{"source":"a","tracks":[],"playlists":[)"
                                 R"({"name":"n","kind":"list","tracks":[{}]}]}})"}}},
      {"export_collection", {"db"}, {}},
      {"search_tracks",
       {"db"},
       {text("query", "\"gold\""), opt_text("afterTitle", "\"A\""), opt_i64("afterId", "0"),
        opt_i64("limit", "10")},
       {{"query only", R"({"query":""})"}}},
      {"library_stats", {"db"}, {}},
      {"list_playlists", {"db"}, {}},
      {"playlist_tracks", {"db"}, {i64("playlistId")}},
      {"delete_playlist", {"db"}, {i64("playlistId", "999")}},
      {"write_text_file",
       {},
       {text("path", "\"<dir>/notes.txt\""), text("contents", "\"line one\\nline two\"")}},
      {"read_text_file",
       {},
       {text("path", "\"<dir>/notes.txt\"")},
       {{"absent file", R"({"path":"<dir>/absent.txt"})"}}},
      {"scan_library", {"db"}, {}},
      {"generate_auto_cues", {"db"}, {}},
      {"backup_library",
       {"db"},
       {{"targets", "[]", "\"x\""}},
       {{"target element wrong", R"({"targets":[5]})"},
        {"target absent dir", R"({"targets":["<dir>/no/such/dir"]})"}}},
      {"track_waveform", {"db"}, {i64("trackId")}},
      {"start_recording", {"db"}, {opt_text("name", "\"Friday\"")}, {{"no name", R"({})"}}},
      {"stop_recording", {"db"}, {i64("setId")}},
      {"list_recorded_sets", {"db"}, {}},
      {"recorded_set_plays", {"db"}, {i64("setId")}},
      {"rename_recorded_set", {"db"}, {i64("setId"), text("name", "\"Saturday\"")}},
      {"remove_recorded_play", {"db"}, {i64("playId", "999")}},
      {"add_manual_recorded_play",
       {"db"},
       {i64("setId"), i64("trackId"), opt_i64("playedAtMs", "1700000000000")}},
      {"list_set_plans", {"db"}, {}},
      {"create_set_plan", {"db"}, {text("name", "\"Plan\"")}},
      {"rename_set_plan", {"db"}, {i64("planId"), text("name", "\"Plan two\"")}},
      {"save_set_plan_items",
       {"db"},
       {i64("planId"), {"items", kItems, "{}"}},
       {{"item missing key", R"({"planId":1,"items":[{"trackId":1}]})"},
        {"item repeated key", R"({"planId":1,"items":[{"trackId":1,"trackId":2,"deck":0,)"
                              R"("startMs":0,"gainDb":0,"eqLowDb":0,"eqMidDb":0,"eqHighDb":0}]})"},
        {"item wrong kind", R"({"planId":1,"items":[[1,0,0,"loud",0,0,0]]})"},
        {"item array too long", R"({"planId":1,"items":[[1,0,0,0,0,0,0,0]]})"},
        {"item not a record", R"({"planId":1,"items":[true]})"}}},
      {"set_plan_items", {"db"}, {i64("planId")}},
      {"validate_set_plan", {"db"}, {i64("planId")}},
      {"delete_set_plan", {"db"}, {i64("planId")}},
      {"load_track", {"db", "decks", "loadedIds"}, {u8("deck"), i64("trackId")}},
      {"play_deck", {"db", "decks", "loadedIds", "playLog"}, {u8("deck")}},
      {"pause_deck", {"decks"}, {u8("deck")}, {{"deck 2", R"({"deck":2})"}}},
      {"seek_deck", {"decks"}, {u8("deck"), f64("positionMs", "1500.5")}},
      {"deck_status", {"decks"}, {u8("deck")}},
      {"deck_track", {"db", "decks", "loadedIds"}, {u8("deck")}},
      {"set_deck_rate", {"decks"}, {u8("deck"), f32("rate", "1.02")}},
      {"set_deck_gain", {"mixer"}, {u8("deck"), f32("gain", "0.5")}},
      {"set_crossfader", {"mixer"}, {f32("position", "-0.25")}},
      {"crossfader_position", {"mixer"}, {}},
      {"midi_status", {"status"}, {}},
      {"midi_ports", {}, {}},
      {"create_smart_playlist",
       {"db"},
       {text("name", "\"Smart\""), {"criteria", kCriteria, "5"}},
       {{"criteria as array", R"({"name":"S2","criteria":[null,100,null,null,null,null,null,)"
                              R"(true,null,null]})"},
        {"criteria repeated key", R"({"name":"S3","criteria":{"text":"a","text":"b"}})"},
        {"criteria wrong kind", R"({"name":"S4","criteria":{"bpmMin":"fast"}})"},
        {"criteria array too long", R"({"name":"S5","criteria":[null,null,null,null,null,)"
                                    R"(null,null,null,null,null,null]})"}}},
      {"smart_playlist_tracks",
       {"db"},
       {i64("playlistId"), opt_text("afterTitle", "\"A\""), opt_i64("afterId", "0"),
        opt_i64("limit", "5")}},
      {"harmonize_preview",
       {"db"},
       {i64("playlistId"), opt_i64("lockFirst", "1"), opt_i64("lockLast", "2")}},
      {"harmonize_apply",
       {"db"},
       {i64("playlistId"), {"orderedTrackIds", "[2,1]", "{}"}},
       {{"id element wrong", R"({"playlistId":1,"orderedTrackIds":[1,"2"]})"}}},
      {"energy_arc_preview",
       {"db"},
       {i64("playlistId"), {"shape", "\"peak\"", "5", "\"sideways\""}}},
      {"energy_arc_apply", {"db"}, {i64("playlistId"), {"orderedTrackIds", "[1,2]", "\"1\""}}},
      {"similar_tracks", {"db"}, {i64("trackId")}},
  };
  return specs;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // An empty search text would be found at each position and the loop would not end.
  if (from.empty()) return s;
  // The search goes on behind the inserted text, so a replacement that contains the search text is
  // not replaced again: a to aa turns aa into aaaa and stops.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

struct Call {
  std::string label;
  std::string command;
  std::vector<std::string> missing_states;  // states left unregistered
  std::optional<std::string> args;          // null: a raw byte payload
};

// Writes the argument object with the valid value for each key except the replaced one. A null
// value pointer leaves that key out, while the text null writes a JSON null; with replaced null,
// nothing is changed. For load_track, dropping deck gives {"trackId":1}.
std::string object_of(const CommandSpec& c, const ArgSpec* replaced, const char* value,
                      bool repeat_first = false) {
  std::string out = "{";
  for (const ArgSpec& a : c.args) {
    const char* v = &a == replaced ? value : a.valid;
    if (!v) continue;
    // Asks whether something has been written yet and not whether this is the first argument, so
    // dropping the first key leaves no leading comma.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(a.key) + "\":" + v;
    // The second value is of the wrong kind, as in {"deck":1,"deck":"1","trackId":1}, so the
    // answer also records whether the repeat or the bad value is reported.
    if (repeat_first && &a == &c.args.front()) out += ",\"" + std::string(a.key) + "\":" + a.wrong;
  }
  return out + "}";
}

// The calls of one command, in the order they run (valid first, so later
// calls see the rows it made).
std::vector<Call> calls_of(const CommandSpec& c) {
  // For load_track, with two arguments that have an out of range value and three states, this
  // gives eighteen calls: four at the start, eight for the arguments, three with one state missing
  // and three with none.
  std::vector<Call> calls;
  const std::string name = c.name;
  calls.push_back({"valid", name, {}, object_of(c, nullptr, nullptr)});
  for (const auto& [label, json] : c.extra) calls.push_back({label, name, {}, json});
  calls.push_back({"bytes payload", name, {}, std::nullopt});
  calls.push_back({"args not an object", name, {}, "[1]"});
  // A command without arguments has no first element to repeat, so it skips this call and the one
  // at the end.
  if (!c.args.empty()) {
    calls.push_back({"first key repeated", name, {}, object_of(c, nullptr, nullptr, true)});
  }
  for (const ArgSpec& a : c.args) {
    const std::string key = a.key;
    calls.push_back({"missing " + key, name, {}, object_of(c, &a, nullptr)});
    calls.push_back({"null " + key, name, {}, object_of(c, &a, "null")});
    calls.push_back({"wrong kind " + key, name, {}, object_of(c, &a, a.wrong)});
    if (a.out_of_range) {
      calls.push_back({"out of range " + key, name, {}, object_of(c, &a, a.out_of_range)});
    }
  }
  // A state added to AppStates has to be added here and in the test's loop, otherwise the calls
  // without states would still have it.
  const std::vector<std::string> all = {"db", "decks", "mixer", "status", "loadedIds", "playLog"};
  for (const char* s : c.states) {
    calls.push_back({std::string("missing state ") + s, name, {s}, object_of(c, nullptr, nullptr)});
  }
  calls.push_back({"no states", name, all, object_of(c, nullptr, nullptr)});
  calls.push_back({"no states, bytes payload", name, all, std::nullopt});
  if (!c.args.empty()) {
    // Two faults at once: the recorded answer fixes whether the state or the argument is reported.
    calls.push_back({"no states, first key missing", name, all, object_of(c, &c.args[0], nullptr)});
  }
  return calls;
}

// The answer goes in as a JSON string even when it is itself JSON, so its exact text is compared.
// Escaping takes line breaks out of it, which keeps each case on one line for the getline loop
// that reads the file back.
std::string answer_line(const std::string& id, const Reply& r) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("case");
  w.string(id);
  w.key("ok");
  w.boolean(r.ok);
  w.key("answer");
  w.string(r.text);
  w.end_object();
  return out;
}

TEST(CommandGolden, EveryCommandAnswersAsRecorded) {
  const CommandTable& table = command_table();
  // Catches a command without a row; the lookup in the loop catches a row without a command.
  ASSERT_EQ(table.entries().size(), commands().size());

  testing::TempLibrary lib;
  lib.add_track("Golden", "Artist");
  lib.add_track("Second", "Other");
  const std::string dir = lib.dir().string();
  AppStates full;
  full.decks = std::make_shared<Decks>(Decks{std::make_shared<Deck>(), std::make_shared<Deck>()});
  full.mixer = std::make_shared<Mixer>();
  full.status = std::make_shared<MidiStatus>();
  full.loaded_ids = std::make_shared<LoadedIds>();
  full.db = lib.shared_db();
  // Has to follow the assignment of full.db, which it is built from.
  full.play_log = std::make_shared<PlayLog>(full.db);

  // Times of day and the machine's own ports are not the wrapper's to keep.
  const std::regex clock_ms("(^|[^0-9])1[0-9]{12}([^0-9]|$)");
  std::vector<std::string> lines;
  for (const CommandSpec& c : commands()) {
    const CommandEntry* entry = table.find(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    for (const Call& call : calls_of(c)) {
      // Copies the shared pointers, not the objects. The resets below affect this call alone, and
      // full keeps each object alive with the state earlier calls gave it.
      AppStates states = full;
      for (const std::string& s : call.missing_states) {
        if (s == "db") states.db.reset();
        if (s == "decks") states.decks.reset();
        if (s == "mixer") states.mixer.reset();
        if (s == "status") states.status.reset();
        if (s == "loadedIds") states.loaded_ids.reset();
        if (s == "playLog") states.play_log.reset();
      }
      std::shared_ptr<JValue> args;
      if (call.args) {
        auto parsed = parse_json(replace_all(*call.args, "<dir>", dir));
        ASSERT_TRUE(parsed.ok()) << c.name << " " << call.label;
        args = std::make_shared<JValue>(std::move(parsed.value()));
      }
      // The mode is part of the name, so a command that moves between sync and async no longer
      // matches its recorded lines.
      const std::string id =
          call.command + " " + (entry->mode == Mode::Sync ? "sync" : "async") + ": " + call.label;
      Reply r = entry->run(states, args.get());
      // Undoes what differs between runs: the directory goes back to its placeholder, then a
      // number of exactly thirteen digits beginning with 1 becomes <ms>. The groups put back the
      // characters on either side, so "at":1700000000000, turns into "at":<ms>, and a longer run
      // of digits stays as it is.
      r.text = std::regex_replace(replace_all(r.text, dir, "<dir>"), clock_ms, "$1<ms>$2");
      if (call.command == "midi_ports" && r.ok) r.text = "<ports>";
      lines.push_back(answer_line(id, r));
    }
  }

  // Any value counts, even an empty one. The whole run is written over the old file and the test
  // returns without comparing.
  if (std::getenv("VESKO_RECORD_ANSWERS")) {
    std::ofstream out(kAnswersFile, std::ios::trunc);
    for (const std::string& l : lines) out << l << "\n";
    ASSERT_TRUE(out.good()) << kAnswersFile;
    return;
  }
  std::ifstream in(kAnswersFile);
  ASSERT_TRUE(in.good()) << kAnswersFile;
  std::vector<std::string> recorded;
  for (std::string l; std::getline(in, l);) recorded.push_back(l);
  // Fatal, as an added or removed call shifts the lines after it and the loop below could index
  // past the shorter list.
  ASSERT_EQ(recorded.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], recorded[i]);
}

}  // namespace
}  // namespace vesko
