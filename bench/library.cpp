// Search and paging over a generated library of 100,000 tracks (3 cues each),
// each figure beside the bare SQLite statement over the same rows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commands/search.hpp"
#include "support/library_fixture.hpp"

namespace {

using vesko::Connection;
using vesko::Db;
using vesko::testing::TempLibrary;

// Fills one SQLite library with random tracks on first use and shares it between the benchmarks,
// which time search_tracks and, for comparison, plain statements stepped row by row. library()
// writes the tables and picks the search word and the late cursor; search() and bare() hold the
// timed loops for nearly all benchmarks, which just choose their arguments.
// BM_WordSearch_AfterAChange has its own loop and is the one that writes to the shared library
// after it is built.
constexpr int kTracks = 100000;

std::string make_word(std::mt19937_64& rng) {
  static const char* const kSyllables[] = {
      "ka", "lo", "mi", "ne", "ra", "so", "tu", "vi", "ze", "da", "fo", "gu", "hi", "ja",
      "be", "ce", "pe", "qu", "wa", "xo", "yi", "an", "el", "is", "on", "ur", "ba", "de",
      "ti", "mo", "nu", "sa", "le", "ri", "go", "ha", "ke", "ly", "ma", "st", "tr", "ch"};
  // The upper bound 41 is the last index of the 42 syllables, so it has to change with the table.
  std::uniform_int_distribution<int> syl(0, 41), len(1, 3);
  std::string w;
  // Counting down to 0 inclusive adds one round: a drawn length of 1 to 3 gives 2 to 4 syllables.
  for (int i = len(rng); i >= 0; --i) w += kSyllables[syl(rng)];
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

struct Library {
  // Held by pointer, so the Library can be returned by value while the TempLibrary itself stays at
  // one address.
  std::unique_ptr<TempLibrary> lib;
  std::string word;        // a word of moderate frequency
  std::string late_title;  // a cursor near the end of the whole list
  int64_t late_id = 0;
};

// Words drawn with a skewed (Zipf-like) frequency, as titles and names are.
class Vocabulary {
 public:
  explicit Vocabulary(std::mt19937_64& rng, size_t n) {
    for (size_t i = 0; i < n; ++i) words_.push_back(make_word(rng));
  }
  const std::string& pick(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Cubing a uniform draw crowds the picks towards the front of the list. With 40,000 words, u =
    // 0.5 gives 0.125 * 40000 = index 5000, so half of all picks come from the first 5,000 words.
    // The reference returned points into words_ and lasts as long as the vocabulary.
    return words_[static_cast<size_t>(u * u * u * static_cast<double>(words_.size()))];
  }
  std::string phrase(std::mt19937_64& rng, int lo, int hi) const {
    int n = std::uniform_int_distribution<int>(lo, hi)(rng);
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + pick(rng);
    return s;
  }
  const std::string& at(size_t i) const { return words_[i]; }

 private:
  std::vector<std::string> words_;
};

Library& library() {
  // The static is built once, by whichever benchmark calls first, and lives until the program
  // exits. Callers reach it before their timed loop starts, so building it is not part of any
  // figure.
  static Library L = [] {
    Library l;
    l.lib = std::make_unique<TempLibrary>();
    // The fixed seed makes repeated runs of one build search the same data. Every draw below comes
    // from this one generator, so adding or removing a draw changes all the data after it, the
    // search word's frequency and the late cursor included.
    std::mt19937_64 rng(20240611);
    Vocabulary words(rng, 40000);
    std::vector<std::string> artists, labels;
    for (int i = 0; i < 12000; ++i) artists.push_back(words.phrase(rng, 1, 3));
    for (int i = 0; i < 800; ++i) labels.push_back(words.phrase(rng, 1, 2) + " Records");
    const char* const genres[] = {"House",  "Deep House", "Tech House",  "Techno",  "Minimal",
                                  "Disco",  "Nu Disco",   "Drum & Bass", "Hip-Hop", "R&B",
                                  "Trance", "Ambient",    "Funk",        "Soul",    "Jazz",
                                  "Breaks", "Garage",     "Dubstep",     "Electro", "Afro House"};
    const char* const keys[] = {"C", "Am", "G", "Em", "D", "Bm", "A", "F#m", "E", "C#m", "F", "Dm"};
    std::uniform_int_distribution<int> pick_artist(0, 11999), pick_label(0, 799), pick_genre(0, 19),
        pick_key(0, 11), energy(1, 10), pct(0, 99);
    std::uniform_real_distribution<double> bpm(85, 175);

    // Held until the lambda returns. The statements below are declared later, so they are
    // destroyed before the lock is released.
    auto g = l.lib->db().lock();
    Connection& c = g->conn();
    (void)c.exec("BEGIN");
    auto track = c.prepare(
                      "INSERT INTO track(id, audio_hash, hash_state, duration_ms, sample_rate, "
                      "channels, title, artist, album, remixer, label, genre, year, play_count, "
                      "added_at, deleted_at, updated_at, updated_by) VALUES (?1, ?2, ?3, ?4, "
                      "44100, 2, ?5, ?6, ?7, ?8, ?9, ?10, 2020, ?11, 1, ?12, 1, 'import')")
                     .value();
    auto analysis = c.prepare(
                         "INSERT INTO analysis(track_id, bpm, musical_key, energy_rating, "
                         "gain_db, analyzer_ver, analyzed_at) VALUES (?1, ?2, ?3, ?4, -3.5, "
                         "'v1', 1)")
                        .value();
    auto cue = c.prepare(
                    "INSERT INTO cue(track_id, kind, slot, position_ms, updated_at, "
                    "updated_by) VALUES (?1, ?2, ?3, ?4, 1, 'import')")
                   .value();
    // Exactly large enough: 5 characters of prefix, 4 * 16 hex digits and the terminator make 70.
    // The last 16 digits are the track id, which keeps the hashes distinct whatever the random
    // part gives.
    char hash[70];
    for (int id = 1; id <= kTracks; ++id) {
      track.reset();
      track.bind(1, static_cast<int64_t>(id));
      if (pct(rng) < 85) {
        std::snprintf(hash, sizeof hash, "pcm1:%016llx%016llx%016llx%016llx",
                      static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(id));
        track.bind(2, hash).bind(3, "done");
      } else {
        // SQLite keeps bound values across a reset, so the null is bound explicitly in each such
        // branch instead of being left out; otherwise the previous track's value could carry over.
        track.bind_null(2).bind(3, "pending");
      }
      track.bind(4, static_cast<int64_t>(150000 + rng() % 300000));
      if (pct(rng) < 2) {
        track.bind_null(5);
      } else {
        std::string title = words.phrase(rng, 1, 5);
        if (pct(rng) < 25) title += " (" + words.pick(rng) + " Remix)";
        track.bind(5, title);
      }
      track.bind(6, artists[pick_artist(rng)]).bind(7, words.phrase(rng, 1, 3));
      if (pct(rng) < 25) {
        track.bind(8, artists[pick_artist(rng)]);
      } else {
        track.bind_null(8);
      }
      track.bind(9, labels[pick_label(rng)]).bind(10, genres[pick_genre(rng)]);
      // A second draw is made only when the first is 50 or more, so about half the tracks have a
      // count of 0 and the rest one from 0 to 99.
      track.bind(11, static_cast<int64_t>(pct(rng) < 50 ? 0 : pct(rng)));
      if (pct(rng) < 1) {
        // About 1 % of the tracks are marked deleted, which leaves roughly 99,000 live ones; the
        // offset of the late cursor below is chosen for that number.
        track.bind(12, int64_t{5});
      } else {
        track.bind_null(12);
      }
      if (!track.run().ok()) std::abort();

      analysis.reset();
      analysis.bind(1, static_cast<int64_t>(id)).bind(2, bpm(rng)).bind(3, keys[pick_key(rng)]);
      analysis.bind(4, static_cast<int64_t>(energy(rng)));
      if (!analysis.run().ok()) std::abort();
      for (int k = 0; k < 3; ++k) {
        cue.reset();
        // Slots 0 and 1 are hot cues and slot 2 a memory cue, at 0, 1000 and 2000 ms.
        cue.bind(1, static_cast<int64_t>(id)).bind(2, k < 2 ? "hot" : "memory");
        cue.bind(3, static_cast<int64_t>(k)).bind(4, 1000.0 * k);
        if (!cue.run().ok()) std::abort();
      }
    }
    // The commit has to come first, as SQLite cannot checkpoint inside an open write transaction.
    // The checkpoint then moves the whole load from the write-ahead log into the database file and
    // empties the log, so the timed reads do not have to look through it.
    if (!c.exec("COMMIT").ok() || !c.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) std::abort();

    // A low index makes the word fairly common: index 60 of 40,000 is hit by about 1 pick in
    // 1,600.
    l.word = words.at(60);
    // The cursor of the page that starts at 95 % of the whole list.
    auto s = c.prepare_uncached(
                  "SELECT COALESCE(title,''), id FROM track WHERE deleted_at IS NULL "
                  "ORDER BY COALESCE(title,''), id LIMIT 1 OFFSET 94000")
                 .value();
    // With some 99,000 live tracks, offset 94000 is close to 95 % of the way (0.95 * 99000 =
    // 94050). A library with fewer live tracks than the offset gives no row and aborts here, so
    // the offset must follow kTracks and the deleted share.
    if (!s.step().value()) std::abort();
    l.late_title = s.text(0);
    // The id goes with the title because titles can repeat, and the missing ones all sort as an
    // empty string; the pair names one exact place in the order.
    l.late_id = s.int64(1);
    return l;
  }();
  return L;
}

void search(benchmark::State& state, const std::string& query,
            std::optional<std::string> after_title, std::optional<int64_t> after_id) {
  Db& db = library().lib->db();
  int64_t total = 0, rows = 0;
  for (auto _ : state) {
    auto page = vesko::search_tracks(db, query, after_title, after_id, std::nullopt);
    if (!page.ok()) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    // Overwritten each time, so the counters show the last search and not a sum over the
    // iterations.
    total = page->total;
    rows = static_cast<int64_t>(page->rows.size());
    benchmark::DoNotOptimize(page);
  }
  state.counters["total"] = static_cast<double>(total);
  state.counters["rows"] = static_cast<double>(rows);
}

// Steps a bare statement through all its rows.
void bare(benchmark::State& state, const std::string& sql, const std::string& match) {
  Db& db = library().lib->db();
  int64_t n = 0;
  for (auto _ : state) {
    // Taking the lock and preparing the statement are inside the timed loop, and both are released
    // at the end of each iteration.
    auto g = db.lock();
    auto s = g->conn().prepare(sql).value();
    // An empty match means that the statement has no parameter to bind, as with kBareScan.
    if (!match.empty()) s.bind(1, match);
    // Restarted each iteration so that the counter is the row count of one pass.
    n = 0;
    while (s.step().value()) {
      benchmark::DoNotOptimize(s.int64(0));
      ++n;
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}

const char* const kBareMatch = "SELECT rowid FROM track_fts WHERE track_fts MATCH ?1";
// There is no filter on deleted_at, so this steps through all kTracks rows, the deleted ones
// included.
const char* const kBareScan = "SELECT id, title FROM track";

void BM_WordSearch(benchmark::State& s) {
  // Nothing writes between iterations here, unlike in BM_WordSearch_AfterAChange, which runs the
  // same query.
  search(s, library().word, std::nullopt, std::nullopt);
}
// The first search after a change reads the titles afresh.
void BM_WordSearch_AfterAChange(benchmark::State& state) {
  Db& db = library().lib->db();
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner braces release the lock before the timer resumes, so the search does not run
      // while this thread still holds it. The update touches a single row and leaves its title
      // alone.
      auto g = db.lock();
      (void)g->conn().exec("UPDATE track SET play_count = play_count + 1 WHERE id = 1");
    }
    state.ResumeTiming();
    auto page = vesko::search_tracks(db, library().word, std::nullopt, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(page);
  }
}
void BM_WordSearch_BareMatch(benchmark::State& s) {
  // The star makes it a prefix match, so longer words that begin with the search word count too.
  bare(s, kBareMatch, library().word + "*");
}
void BM_LatePage(benchmark::State& s) {
  // Same empty query as BM_FirstPageEmptyQuery, but starting after the late cursor; the difference
  // between the two is the cost of paging deep into the list.
  search(s, "", library().late_title, library().late_id);
}
void BM_FirstPageEmptyQuery(benchmark::State& s) {
  search(s, "", std::nullopt, std::nullopt);
}
void BM_EmptyQuery_BareScan(benchmark::State& s) {
  bare(s, kBareScan, "");
}
void BM_OneLetterPrefix(benchmark::State& s) {
  // A broad query: 3 of the 42 syllables begin with m (mi, mo, ma), so about 7 % of the vocabulary
  // does.
  search(s, "m", std::nullopt, std::nullopt);
}
void BM_OneLetterPrefix_BareMatch(benchmark::State& s) {
  bare(s, kBareMatch, "m*");
}

}  // namespace

// By default the benchmarks run in the order registered here, so this one normally triggers the
// building of the library.
BENCHMARK(BM_WordSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordSearch_BareMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordSearch_AfterAChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageEmptyQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyQuery_BareScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLetterPrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLetterPrefix_BareMatch)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
