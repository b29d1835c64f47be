// Collection import and export at library scale.
//
// Import: a 10,000-track payload (40,000 cues, 500 crates, 20,000 entries), from
// its JSON text to the committed transaction. Budget 1.5 s.
// Export: a 100,000-track library to the complete answer text. Budget 2 s; the
// peak heap it takes is reported.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "commands/collection_records.hpp"
#include "commands/import_collection.hpp"
#include "export/export_collection.hpp"
#include "support/collection_support.hpp"

// ---- Heap accounting for the export's peak memory (C++ allocations).
namespace {
// Times import and export on generated collections and tracks heap use. The replaced global new
// and delete keep a process-wide total of live bytes and its peak, which the export benchmark
// resets and reads around each call. make_payload writes the JSON and import_payload takes it into
// a library in three timed stages. The import benchmark uses a new library per iteration, while
// the export one fills a single library before its loop and exports it repeatedly.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Counts the block's usable size, which may exceed the request, because delete can ask malloc for
// the same figure later. fetch_add returns the total before the addition, so the size is added
// again to get the new one.
void note_alloc(void* p) {
  int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) {
  // Forwards to the single-object form, so an array is counted once.
  return operator new(n);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, while the block still belongs to the program.
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// The size passed in is ignored: it can be smaller than the usable size that was added, and the
// total would creep upwards.
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  operator delete(p);
}

namespace vesko {
namespace {

// A collection of `tracks` tracks with four cues and two grid anchors each, on
// ten volumes; `folders` folders of nine lists each (ten crates per folder),
// holding `entries` entries between them.
std::string make_payload(int tracks, int folders, int entries) {
  std::string s;
  // Reserves roughly 900 bytes a track, about 9 MB for 10,000, to avoid repeated regrowth.
  s.reserve(static_cast<size_t>(tracks) * 900);
  s += R"({"source":"bench.xml","productName":"rekordbox","productVersion":"6.8.5","tracks":[)";
  const char* keys[] = {"Am", "C", "F#m", "G", "Ebm", "B"};
  for (int i = 0; i < tracks; ++i) {
    if (i) s += ',';
    const std::string id = std::to_string(i + 1);
    // Built as text from whole numbers: i = 23 gives 118 + 9 and 3, so "127.3".
    const std::string bpm = std::to_string(118 + i % 14) + "." + std::to_string(i % 10);
    s += R"({"rekordboxId":")" + id + R"(","title":"Track number )" + id +
         R"(","artist":"Artist )" + std::to_string(i % 997) + R"(","album":"Album )" +
         std::to_string(i % 331) + R"(","remixer":null,"label":"Label )" + std::to_string(i % 53) +
         R"(","genre":"House","year":)" + std::to_string(1990 + i % 35) + R"(,"durationMs":)" +
         std::to_string(180000 + i % 120000) +
         R"(,"sampleRate":44100,"bitRate":320,"dateAdded":"2021-03-04","rating":0,"bpm":)" + bpm +
         R"(,"key":")" + keys[i % 6] + R"(","playCount":)" + std::to_string(i % 40) +
         R"(,"location":{"volumeKey":"name:Volume)" + std::to_string(i % 10) +
         R"(","relPath":"Music/Artist )" + std::to_string(i % 997) + "/Track " + id +
         R"(.mp3"},"grid":[{"atMs":120,"bpm":)" + bpm + R"(,"beat":1},{"atMs":60120,"bpm":)" + bpm +
         R"(,"beat":1}],"cues":[)"
         R"({"kind":"hot","slot":0,"positionMs":120.0,"color":"#ff0000","label":"Start"},)"
         R"({"kind":"hot","slot":1,"positionMs":32120.5,"color":"#00ff00","label":"Drop"},)"
         R"({"kind":"memory","positionMs":64120.0},)"
         R"({"kind":"loop","slot":2,"positionMs":96120.0,"lengthMs":1935.5,"label":"Loop"}]})";
  }
  s += R"(],"playlists":[)";
  const int lists = folders * 9;
  int entry = 0;
  for (int f = 0; f < folders; ++f) {
    if (f) s += ',';
    s += R"({"name":"Folder )" + std::to_string(f) + R"(","kind":"folder","children":[)";
    for (int l = 0; l < 9; ++l) {
      if (l) s += ',';
      const int list = f * 9 + l;
      // Spreads the remainder over the first lists: 20,000 entries in 450 lists give 45 to the
      // first 200 and 44 to the other 250.
      const int count = entries / lists + (list < entries % lists ? 1 : 0);
      s += R"({"name":"List )" + std::to_string(list) + R"(","kind":"list","tracks":[)";
      for (int e = 0; e < count; ++e, ++entry) {
        if (e) s += ',';
        // entry runs on across lists. 7919 shares no factor with 10,000 or 100,000, so that many
        // consecutive entries name distinct tracks; with 10,000 tracks, entry 2 gives 15838 %
        // 10000 + 1 = 5839. The product fits an int up to entry 271,181.
        s += R"({"rekordboxId":")" + std::to_string(entry * 7919 % tracks + 1) + "\"}";
      }
      s += "]}";
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

// Sums over all iterations; the benchmark divides them by the iteration count.
struct ImportTimes {
  double parse_ms = 0, read_ms = 0, body_ms = 0;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// JSON text to committed rows, the way the command takes it: parse, read the
// records, run the body.
ImportSummary import_payload(Db& db, const std::string& text, ImportTimes* times = nullptr) {
  auto t0 = std::chrono::steady_clock::now();
  auto doc = parse_json(text);
  // A failed stage aborts the program, so a broken import can't show up as a fast one.
  if (!doc.ok()) std::abort();
  double parse_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto payload = read_import_payload(doc.value());
  if (!payload.ok()) std::abort();
  double read_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto r = import_collection(db, payload.value());
  if (!r.ok()) {
    std::fprintf(stderr, "import failed: %s\n", r.error().c_str());
    std::abort();
  }
  // The export benchmark passes no times, since its import is only setup.
  if (times) {
    times->parse_ms += parse_ms;
    times->read_ms += read_ms;
    times->body_ms += ms_since(t0);
  }
  return r.value();
}

void BM_ImportCollection(benchmark::State& state) {
  const std::string text = make_payload(10000, 50, 20000);
  ImportSummary last;
  ImportTimes times;
  for (auto _ : state) {
    state.PauseTiming();
    // Each import starts on a new library; otherwise later iterations would meet the rows of
    // earlier ones.
    auto lib = std::make_unique<test::TempLibrary>();
    state.ResumeTiming();
    last = import_payload(lib->db(), text, &times);
    state.PauseTiming();
    // Destroyed here while the timer is paused; left to the end of the scope, the teardown would
    // be timed.
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["tracks"] = static_cast<double>(last.tracks);
  state.counters["cues"] = static_cast<double>(last.cues);
  state.counters["crates"] = static_cast<double>(last.playlists);
  state.counters["entries"] = static_cast<double>(last.items);
  state.counters["payload_MB"] = static_cast<double>(text.size()) / 1e6;
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = times.parse_ms / n;
  state.counters["read_ms"] = times.read_ms / n;
  state.counters["body_ms"] = times.body_ms / n;
}
BENCHMARK(BM_ImportCollection)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExportCollection(benchmark::State& state) {
  test::TempLibrary lib;
  {
    // Ten times the import's collection: 400,000 cues, 5,000 crates, 200,000 entries.
    const std::string text = make_payload(100000, 500, 200000);
    // The payload text is freed at the end of this block, before the loop takes its first heap
    // baseline.
    import_payload(lib.db(), text);
  }
  int64_t live_before = g_live.load();
  int64_t peak = 0;
  size_t answer = 0;
  sqlite3_int64 sqlite_high = 0;
  for (auto _ : state) {
    // Drops the peak to the current live total, so the later difference is only what the export
    // added: 200 MB live and a peak of 260 MB would report 60.
    g_peak.store(g_live.load());
    live_before = g_live.load();
    // Passing 1 resets SQLite's own high-water mark to its present use; the later call with 0 only
    // reads it.
    sqlite3_memory_highwater(1);
    auto r = export_collection(lib.db());
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    answer = r.value().json.size();
    // Read while r is alive, so the answer text counts towards the peak. The worst iteration is
    // kept.
    peak = std::max(peak, g_peak.load() - live_before);
    sqlite_high = std::max(sqlite_high, sqlite3_memory_highwater(0));
    benchmark::DoNotOptimize(r);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["tracks"] =
      static_cast<double>(lib.scalar("SELECT count(*) FROM track WHERE deleted_at IS NULL"));
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["sqlite_high_MB"] = static_cast<double>(sqlite_high) / 1e6;
  // Linux gives ru_maxrss in kilobytes. It is the peak of the whole process so far, setup
  // included, not of the export alone.
  state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1e3;
}
BENCHMARK(BM_ExportCollection)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vesko

BENCHMARK_MAIN();
