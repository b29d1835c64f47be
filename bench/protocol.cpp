// The command protocol: one synchronous call's round trip through the dispatcher,
// parsing a 15 MB argument object of 10,000 track records, and how long a
// synchronous call waits behind a 60 MB import on the delivering thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "lib/bridge.hpp"
#include "lib/setup.hpp"

namespace vesko {
namespace {

AppStates deck_states() {
  AppStates s;
  s.decks = std::make_shared<Decks>(Decks{std::make_shared<Deck>(), std::make_shared<Deck>()});
  s.mixer = std::make_shared<Mixer>();
  return s;
}

// A synchronous command of the usual shape: a state, a deck index and a float.
Reply set_rate(const Decks& decks, uint8_t deck, float rate) {
  if (deck > 1) return Reply::error(invalid_deck_text(deck));
  decks[deck]->rate.store(rate < 0.5f ? 0.5f : rate > 2.0f ? 2.0f : rate);
  return Reply::value("null");
}

// Its wrapper as the table generates it from the entry's one line, and written
// out by hand beside it, so what the generated form costs shows in one run.
const Wrapper kGeneratedRate =
    command<"set_deck_rate", Mode::Sync, Takes<state::decks>, U8<"deck">, F32<"rate">>(set_rate)
        .run;
Reply hand_written_rate(const AppStates& states, const JValue* args) {
  Args a("set_deck_rate", states, args);
  auto decks = a.decks();
  uint8_t deck = a.u8("deck");
  float rate = a.f32("rate");
  if (a.failed()) return a.failure();
  return set_rate(*decks, deck, rate);
}

// Request text in, answer envelope out: parse, match, read arguments, run, write.
void BM_SyncCommandRoundTrip(benchmark::State& state, const Wrapper& wrapper) {
  CommandTable table;
  table.add({"set_deck_rate", Mode::Sync, wrapper});
  AppStates states = deck_states();
  const std::string request = R"({"id":17,"cmd":"set_deck_rate","args":{"deck":1,"rate":1.02}})";
  std::string answer;
  for (auto _ : state) {
    auto req = parse_json(request);
    auto args = std::make_shared<JValue>(std::move(*const_cast<JValue*>(req->find("args"))));
    const JValue* id = req->find("id");
    answer.clear();
    bool handled =
        dispatch_command(table, states, req->find("cmd")->s, std::move(args), [&](Reply r) {
          JsonWriter w(answer);
          w.begin_object();
          w.key("id");
          write_json(w, *id);
          w.key(r.ok ? "ok" : "err");
          if (r.ok) {
            w.raw(r.text);
          } else {
            w.string(r.text);
          }
          w.end_object();
        });
    benchmark::DoNotOptimize(handled);
    benchmark::DoNotOptimize(answer.data());
  }
  if (answer != R"({"id":17,"ok":null})") state.SkipWithError("unexpected answer");
}
BENCHMARK_CAPTURE(BM_SyncCommandRoundTrip, generated, kGeneratedRate);
BENCHMARK_CAPTURE(BM_SyncCommandRoundTrip, hand_written, hand_written_rate);

// 10,000 tracks of an import payload, about 1.5 kB each.
std::string make_payload() {
  std::string s =
      "{\"payload\":{\"source\":\"rekordbox.xml\",\"productName\":\"rekordbox\","
      "\"productVersion\":\"6.8.5\",\"tracks\":[";
  char buf[2048];
  for (int i = 0; i < 10000; ++i) {
    if (i) s += ',';
    std::snprintf(buf, sizeof buf,
                  "{\"rekordboxId\":\"%d\",\"title\":\"Track number %d (Extended Mix)\","
                  "\"artist\":\"Some Artist feat. Someone Else\",\"album\":\"The Album %d\","
                  "\"remixer\":null,\"label\":\"Label Records\",\"genre\":\"Tech House\","
                  "\"year\":2021,\"durationMs\":%d,\"sampleRate\":44100,\"bpm\":%d.5,"
                  "\"key\":\"Am\",\"playCount\":%d,\"bitRate\":320,\"dateAdded\":\"2023-01-01\","
                  "\"dateModified\":\"2023-05-06T10:11:12\",\"comments\":\"Imported from the "
                  "collection; energy builds in the second half, good for peak-time sets.\","
                  "\"location\":{\"volumeKey\":\"letter:E\","
                  "\"relPath\":\"Music/Some Artist/The Album/%d - Track number.mp3\"},\"grid\":[",
                  i, i, i, 180000 + i, 120 + i % 10, i % 50, i);
    s += buf;
    for (int g = 0; g < 4; ++g) {
      std::snprintf(buf, sizeof buf, "%s{\"atMs\":%d,\"bpm\":128.0,\"beat\":1}", g ? "," : "",
                    120 + g * 60000);
      s += buf;
    }
    s += "],\"cues\":[";
    for (int c = 0; c < 8; ++c) {
      std::snprintf(buf, sizeof buf,
                    "%s{\"kind\":\"hot\",\"slot\":%d,\"positionMs\":%d.25,\"lengthMs\":null,"
                    "\"color\":\"#FF0000\",\"label\":\"Cue %d\"}",
                    c ? "," : "", c, 1000 + c * 15000, c);
      s += buf;
    }
    s += "]}";
  }
  s += "],\"playlists\":[{\"name\":\"All\",\"kind\":\"list\",\"tracks\":[{\"rekordboxId\":\"1\"}]}]"
       "}}";
  return s;
}

const std::string& payload() {
  static const std::string p = make_payload();
  return p;
}

void BM_ParsePayload(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto v = parse_json(text);
    benchmark::DoNotOptimize(v.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParsePayload)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Parse, then read every track through the record reader with typed fields.
constexpr std::string_view kTrackKeys[] = {
    "rekordboxId", "title",      "artist", "album", "remixer",   "label",    "genre", "year",
    "durationMs",  "sampleRate", "bpm",    "key",   "playCount", "location", "grid",  "cues"};
constexpr bool kTrackRequired[] = {true, false, false, false, false, false, false, false,
                                   true, false, false, false, false, false, false, false};
const RecordShape kTrackShape{"ParsedTrack", kTrackKeys, kTrackRequired, 12};

Result<void> read_track_field(size_t i, const JValue& v) {
  if (v.is_null() && i != 0 && i != 8 && i < 12) return ok();
  switch (i) {
    case 7:
    case 8:
    case 9:
    case 12: {
      auto r = read_i64(v);
      return r.ok() ? ok() : Result<void>(std::move(r).take_error());
    }
    case 10: {
      auto r = read_f64(v);
      return r.ok() ? ok() : Result<void>(std::move(r).take_error());
    }
    case 13:
    case 14:
    case 15:
      return v.kind == JValue::Kind::Array || v.kind == JValue::Kind::Object
                 ? ok()
                 : Result<void>(Err(invalid_type(v, "a sequence")));
    default: {
      auto r = read_text(v);
      return r.ok() ? ok() : Result<void>(std::move(r).take_error());
    }
  }
}

void BM_ParseAndReadPayload(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto v = parse_json(text);
    const JValue* tracks = v->find("payload")->find("tracks");
    size_t good = 0;
    for (const JValue& t : tracks->items)
      good += read_record(t, kTrackShape, read_track_field).ok();
    if (good != 10000) state.SkipWithError("a track did not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndReadPayload)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The window's path: an import message of four times the payload above
// (about 60 MB) is routed, then a deck_status message right behind it; the
// time is from routing the import to the deck_status answer. The import's
// task reads its arguments and is waited for outside the timing. `parse_ms`
// is one parse of the import message on this thread in the same run: what
// the delivering thread used to spend before it could take the next call.
void BM_SyncBehindLargeImport(benchmark::State& state) {
  CommandTable table;
  table.add({"import_collection", Mode::Async, [](const AppStates&, const JValue* args) {
               return Reply::value(args && args->find("payload") ? "true" : "false");
             }});
  table.add({"deck_status", Mode::Sync, [](const AppStates& states, const JValue* args) {
               Args a("deck_status", states, args);
               auto decks = a.decks();
               uint8_t deck = a.u8("deck");
               if (a.failed()) return a.failure();
               return Reply::value((*decks)[deck & 1]->playing.load() ? "true" : "false");
             }});
  AppStates states = deck_states();
  const std::string& p = payload();
  auto big = std::make_shared<std::string>(R"({"cmd":"import_collection","args":{"payload":)");
  big->append(p.substr(11, p.size() - 12));  // the payload object of {"payload":{...}}
  big->append(R"(,"pad":[)");
  for (int i = 0; i < 3; ++i) big->append(p).append(",");
  big->append("0]}}");
  auto small = std::make_shared<std::string>(R"({"cmd":"deck_status","args":{"deck":0}})");
  auto route = [&](const std::shared_ptr<std::string>& text, std::function<void(Reply)> respond) {
    route_bridge_message(
        MessageText{text, *text},
        [&](std::string name, ArgsSource args, std::function<void(Reply)> answer) {
          return dispatch_command(table, states, std::move(name), std::move(args),
                                  std::move(answer));
        },
        [](std::string, std::shared_ptr<JValue>, std::function<void(Reply)>) {}, respond);
  };
  double parse_s = 0;
  for (auto _ : state) {
    std::promise<Reply> imported;
    std::optional<Reply> status;
    const auto t0 = std::chrono::steady_clock::now();
    route(big, [&](Reply r) { imported.set_value(std::move(r)); });
    route(small, [&](Reply r) { status = std::move(r); });
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (imported.get_future().get().text != "true" || !status || !status->ok) {
      state.SkipWithError("unexpected answer");
      return;
    }
    const auto p0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(parse_bridge_call(*big).ok());
    parse_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
  }
  state.counters["MB"] = static_cast<double>(big->size()) / 1e6;
  state.counters["parse_ms"] = parse_s / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_SyncBehindLargeImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vesko

BENCHMARK_MAIN();
