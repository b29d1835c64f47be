// What the statement cache and the database lock cost a command body.
#include "db/db.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db/library.hpp"

namespace {

namespace fs = std::filesystem;

// Measures preparing a statement with and without the cache, a committed insert, and taking a free
// database lock. Each benchmark opens its own library in a new temporary folder before its timed
// loop. The destructor closes the connection before deleting the folder that holds its files.
struct Library {
  fs::path dir;
  std::unique_ptr<vesko::Connection> conn;
  Library() {
    std::string tmpl = (fs::temp_directory_path() / "vesko-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = vesko::open_library(dir);
    if (!opened.ok()) std::abort();
    conn = std::move(opened).value();
  }
  ~Library() {
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

constexpr const char* kLookup =
    "SELECT t.id, t.title, t.artist, a.bpm, a.musical_key FROM track t "
    "LEFT JOIN analysis a ON a.track_id = t.id WHERE t.id = ?1 AND t.deleted_at IS NULL";

void BM_PrepareCached(benchmark::State& state) {
  Library lib;
  for (auto _ : state) {
    auto s = lib.conn->prepare(kLookup);
    s->bind(1, int64_t{1});
    benchmark::DoNotOptimize(s->step().ok());
  }
}
BENCHMARK(BM_PrepareCached);

void BM_PrepareUncached(benchmark::State& state) {
  Library lib;
  for (auto _ : state) {
    auto s = lib.conn->prepare_uncached(kLookup);
    s->bind(1, int64_t{1});
    benchmark::DoNotOptimize(s->step().ok());
  }
}
BENCHMARK(BM_PrepareUncached);

// One insert per committed transaction, with synchronous=FULL in WAL mode.
void BM_InsertTrackCommitted(benchmark::State& state) {
  Library lib;
  for (auto _ : state) {
    // Begin, prepare, insert and commit all fall inside the timed loop, so the figure is for a
    // whole transaction.
    auto tx = vesko::Transaction::begin(*lib.conn);
    auto s = lib.conn->prepare(
        "INSERT INTO track (duration_ms, title, artist, added_at, updated_at, updated_by) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 'import')");
    s->bind(1, int64_t{180000}).bind(2, "Title").bind(3, "Artist").bind(4, vesko::now_ms());
    if (!s->run().ok() || !tx->commit().ok()) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertTrackCommitted);

void BM_LockUncontended(benchmark::State& state) {
  Library lib;
  // Takes the connection out of lib, whose destructor then resets an empty pointer. db must be
  // declared after lib: it is destroyed first, while the folder still exists.
  vesko::Db db(std::move(lib.conn));
  for (auto _ : state) {
    auto g = db.lock();
    benchmark::DoNotOptimize(g.ok());
  }
}
BENCHMARK(BM_LockUncontended);

}  // namespace

BENCHMARK_MAIN();
