// Smart crates, the crate tree with smart counts, and harmonic ordering over a
// generated library of 100,000 tracks, each figure beside the bare SQLite
// statement over the same rows.

#include "commands/crates.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harmonize/harmonize.hpp"
#include "lib/json.hpp"
#include "smart_crates/smart_crates.hpp"
#include "support/library_fixture.hpp"

namespace {

using vesko::Connection;
using vesko::Db;
using vesko::SmartCriteria;
using vesko::testing::TempLibrary;

// Times smart-crate pages and counts, the playlist tree and harmonic ordering against one shared
// generated library. The first call of library() builds the tracks and playlists, and later calls
// hand back the same object. page(), count() and bare() hold the timed loops of the crate
// benchmarks, while the BM_ functions pick the crate, criteria or SQL for them. The bare side is
// assembled from SQL conditions that have to select the same rows as the JSON criteria they stand
// beside, or the two times are not comparable.
constexpr int kTracks = 100000;
// Must stay below what the id filter in library() can supply: id % 397 = 1 picks 1, 398, 795 and
// so on up to 99648, which is 252 ids before deleted tracks drop out.
constexpr int kHarmonizeTracks = 200;

// The 20 smart crates of the tree, and the bare count of each: the same rows
// counted by a hand-written statement.
struct SmartCrate {
  const char* criteria;
  // A WHERE condition pasted into bare_count(), so it may name only the aliases t (track) and a
  // (analysis) outside its own subqueries.
  const char* bare;
};
// Change both halves of a pair together. Ranges include both ends, and a track without an analysis
// row has NULL for a.bpm, a.musical_key and a.energy_rating, so it fails those comparisons and
// drops out.
const SmartCrate kCrates[] = {
    {R"({"text":"house"})",
     "t.deleted_at IS NULL AND (t.title LIKE '%house%' OR t.artist LIKE '%house%' OR t.genre LIKE "
     "'%house%')"},
    {R"({"bpmMin":120,"bpmMax":128})",
     "t.deleted_at IS NULL AND a.bpm >= 120.0 AND a.bpm <= 128.0"},
    {R"({"energyMin":7})", "t.deleted_at IS NULL AND a.energy_rating >= 7"},
    {R"({"key":"Am"})", "t.deleted_at IS NULL AND a.musical_key = 'Am'"},
    {R"({"genre":"techno"})", "t.deleted_at IS NULL AND t.genre LIKE '%techno%'"},
    {R"({"unprepped":true})",
     "t.deleted_at IS NULL AND t.id NOT IN (SELECT track_id FROM cue WHERE deleted_at IS NULL)"},
    {R"({"neverPlayed":true})",
     "t.deleted_at IS NULL AND t.hash_state = 'done' AND t.play_count = 0"},
    {R"({"missingFiles":true})",
     "t.deleted_at IS NULL AND t.id IN (SELECT track_id FROM file WHERE state = 'missing')"},
    {R"({"text":"love","energyMax":4})",
     "t.deleted_at IS NULL AND (t.title LIKE '%love%' OR t.artist LIKE '%love%' OR t.genre LIKE "
     "'%love%') AND a.energy_rating <= 4"},
    {R"({"genre":"house","bpmMin":122})",
     "t.deleted_at IS NULL AND a.bpm >= 122.0 AND t.genre LIKE '%house%'"},
    {R"({"key":"C","energyMin":5})",
     "t.deleted_at IS NULL AND a.energy_rating >= 5 AND a.musical_key = 'C'"},
    {R"({"text":"night","unprepped":true})",
     "t.deleted_at IS NULL AND (t.title LIKE '%night%' OR t.artist LIKE '%night%' OR t.genre LIKE "
     "'%night%') AND t.id NOT IN (SELECT track_id FROM cue WHERE deleted_at IS NULL)"},
    {R"({"bpmMin":170})", "t.deleted_at IS NULL AND a.bpm >= 170.0"},
    {R"({"energyMin":3,"energyMax":6})",
     "t.deleted_at IS NULL AND a.energy_rating >= 3 AND a.energy_rating <= 6"},
    {R"({"genre":"disco","neverPlayed":true})",
     "t.deleted_at IS NULL AND t.genre LIKE '%disco%' AND t.hash_state = 'done' AND t.play_count "
     "= 0"},
    {R"({"text":"remix"})",
     "t.deleted_at IS NULL AND (t.title LIKE '%remix%' OR t.artist LIKE '%remix%' OR t.genre LIKE "
     "'%remix%')"},
    {R"({"missingFiles":true,"unprepped":true})",
     "t.deleted_at IS NULL AND t.id NOT IN (SELECT track_id FROM cue WHERE deleted_at IS NULL) AND "
     "t.id IN (SELECT track_id FROM file WHERE state = 'missing')"},
    {R"({"key":"F#m","bpmMax":100})",
     "t.deleted_at IS NULL AND a.bpm <= 100.0 AND a.musical_key = 'F#m'"},
    {R"({"text":"a"})",
     "t.deleted_at IS NULL AND (t.title LIKE '%a%' OR t.artist LIKE '%a%' OR t.genre LIKE '%a%')"},
    {R"({})", "t.deleted_at IS NULL"},
};

struct Library {
  // Held by pointer, so the temporary library keeps its address when the struct is returned out of
  // the initialiser. The ids below are playlist rows in its database.
  std::unique_ptr<TempLibrary> lib;
  int64_t text_bpm = 0;   // smart crate: text "house", 120..130 BPM
  int64_t unprepped = 0;  // smart crate: unprepped
  int64_t harmonize = 0;  // list of 200 tracks
};

// For JSON literals known to be valid: both the parse and the read are unwrapped without a check.
SmartCriteria criteria(const char* json) {
  return vesko::read_smart_criteria(vesko::parse_json(json).value()).value();
}

// A function-local static is initialised once, on the first call. The benchmarks call this before
// their timed loops, so generating the tracks is not measured, and reruns with more iterations
// reuse the same data.
Library& library() {
  static Library L = [] {
    Library l;
    l.lib = std::make_unique<TempLibrary>();
    // The fixed seed repeats the same draws on every run with the same standard library. Adding,
    // removing or reordering a draw shifts the values of everything generated after it.
    std::mt19937_64 rng(20240612);
    // Keep these lowercase: phrase() capitalises by arithmetic on the first letter.
    static const char* const kWords[] = {
        "love",  "night", "sun",    "deep",  "house", "dream", "fire",  "city", "heart", "soul",
        "dance", "light", "storm",  "ocean", "gold",  "moon",  "river", "echo", "pulse", "wild",
        "blue",  "rain",  "shadow", "star",  "glow",  "drift", "rush",  "haze", "bloom", "tide"};
    static const char* const kGenres[] = {
        "House",       "Deep House", "Tech House", "Techno",  "Minimal", "Disco",     "Nu Disco",
        "Drum & Bass", "Hip-Hop",    "R&B",        "Trance",  "Ambient", "Funk",      "Soul",
        "Jazz",        "Breaks",     "Garage",     "Dubstep", "Electro", "Afro House"};
    static const char* const kKeys[] = {"C", "Am",  "G", "Em", "D",  "Bm", "A",  "F#m",
                                        "E", "C#m", "F", "Dm", "A#", "Gm", "D#", "Cm"};
    // The upper bounds of the first three are the last indexes of the arrays above (30 words, 20
    // genres, 16 keys) and must follow any change in their length.
    std::uniform_int_distribution<int> word(0, 29), genre(0, 19), key(0, 15), energy(1, 10),
        pct(0, 99), words(1, 4);
    std::uniform_real_distribution<double> bpm(85, 175);

    {
      // The enclosing braces release this lock before the smart crates are created, since those
      // calls are given the Db and not this connection.
      auto g = l.lib->db().lock();
      Connection& c = g->conn();
      auto run = [&](const std::string& sql) {
        // Stops at once, as figures taken over a half-built library would mean nothing.
        if (!c.exec(sql).ok()) std::abort();
      };
      // One transaction for all the inserts; otherwise each would be committed on its own.
      run("BEGIN");
      run("INSERT INTO volume(id, fs_uuid, label, last_seen) VALUES (1, 'letter:E', 'letter:E', "
          "1)");
      auto track = c.prepare(
                        "INSERT INTO track(id, hash_state, duration_ms, title, artist, genre, "
                        "play_count, added_at, deleted_at, updated_at, updated_by) VALUES (?1, ?2, "
                        "200000, ?3, ?4, ?5, ?6, 1, ?7, 1, 'import')")
                       .value();
      auto analysis = c.prepare(
                           "INSERT INTO analysis(track_id, bpm, musical_key, energy_rating, "
                           "analyzer_ver, analyzed_at) VALUES (?1, ?2, ?3, ?4, 'v1', 1)")
                          .value();
      auto cue = c.prepare(
                      "INSERT INTO cue(track_id, kind, slot, position_ms, updated_at, updated_by) "
                      "VALUES (?1, ?2, ?3, ?4, 1, 'import')")
                     .value();
      auto file =
          c.prepare(
               "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
               "first_seen, last_seen) VALUES (1, ?1, 1, 1, ?2, ?3, 1, 1)")
              .value();
      auto phrase = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
          std::string w = kWords[word(rng)];
          // 'l' - 'a' + 'A' gives 'L'. Titles thus hold both "Love" and "love", and SQLite's LIKE
          // matches either, as it ignores ASCII case.
          if (pct(rng) < 60) w[0] = static_cast<char>(w[0] - 'a' + 'A');
          s += (i ? " " : "") + w;
        }
        return s;
      };
      for (int id = 1; id <= kTracks; ++id) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        track.reset();
        track.bind(1, static_cast<int64_t>(id)).bind(2, pct(rng) < 85 ? "done" : "pending");
        if (pct(rng) < 2) {
          // A reset keeps earlier bindings, so a missing title has to be bound as null or the
          // previous track's title would be stored again.
          track.bind_null(3);
        } else {
          std::string title = phrase(words(rng));
          if (pct(rng) < 20) title += " (" + phrase(1) + " Remix)";
          track.bind(3, title);
        }
        // The remainder turns draws of 1, 2, 3, 4 into 2, 3, 1, 2 words, so half the artists have
        // two words.
        track.bind(4, phrase(words(rng) % 3 + 1)).bind(5, kGenres[genre(rng)]);
        // The second draw can be 0 as well, so about 50.5 % of the tracks have no plays: 50 % plus
        // 1 % of the other half.
        track.bind(6, static_cast<int64_t>(pct(rng) < 50 ? 0 : pct(rng)));
        if (pct(rng) < 1) {
          track.bind(7, int64_t{5});
        } else {
          track.bind_null(7);
        }
        if (!track.run().ok()) std::abort();
        // About 5 % of the tracks get no analysis row, which is why the bare statements use a LEFT
        // JOIN.
        if (pct(rng) < 95) {
          analysis.reset();
          analysis.bind(1, static_cast<int64_t>(id)).bind(2, bpm(rng)).bind(3, kKeys[key(rng)]);
          analysis.bind(4, static_cast<int64_t>(energy(rng)));
          if (!analysis.run().ok()) std::abort();
        }
        // About 60 % of the tracks are prepped, with three cues each.
        if (pct(rng) < 60) {
          for (int k = 0; k < 3; ++k) {
            cue.reset();
            // Slots 0 and 1 are hot cues and slot 2 is a memory cue, at 0, 1000 and 2000 ms, so a
            // prepped track shows a hot-cue count of 2 in bare_page().
            cue.bind(1, static_cast<int64_t>(id)).bind(2, k < 2 ? "hot" : "memory");
            cue.bind(3, static_cast<int64_t>(k)).bind(4, 1000.0 * k);
            if (!cue.run().ok()) std::abort();
          }
        }
        file.reset();
        file.bind(1, "t" + std::to_string(id) + ".mp3").bind(2, static_cast<int64_t>(id));
        file.bind(3, pct(rng) < 10 ? "missing" : "present");
        if (!file.run().ok()) std::abort();
      }
      run("INSERT INTO playlist(name, kind, rank, updated_at, updated_by) VALUES ('set', 'list', "
          "'a000000', 1, 'import')");
      // Read before the next insert, which would replace the last rowid with that of a playlist
      // item.
      l.harmonize = c.last_insert_rowid();
      // 200 live tracks spread over the library, in id order.
      run("INSERT INTO playlist_item(playlist_id, track_id, rank, added_at, updated_by) SELECT " +
          std::to_string(l.harmonize) +
          ", id, printf('a%06d', id), 1, 'import' FROM track WHERE deleted_at IS NULL AND id % 397 "
          "= "
          "1 ORDER BY id LIMIT " +
          std::to_string(kHarmonizeTracks));
      run("COMMIT");
      // Has to follow the commit, as SQLite cannot checkpoint inside an open write transaction. It
      // moves the pages from the write-ahead log into the database file and empties the log.
      run("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // The tree: the 20 smart crates at the root.
    for (const SmartCrate& sc : kCrates) {
      auto id = vesko::create_smart_playlist(l.lib->db(), "smart", criteria(sc.criteria));
      if (!id.ok()) std::abort();
    }
    l.text_bpm =
        vesko::create_smart_playlist(l.lib->db(), "text+bpm",
                                     criteria(R"({"text":"house","bpmMin":120,"bpmMax":130})"))
            .value();
    l.unprepped =
        vesko::create_smart_playlist(l.lib->db(), "unprepped", criteria(R"({"unprepped":true})"))
            .value();
    // Those two are for the page benchmarks only; the tree keeps the 20.
    auto g = l.lib->db().lock();
    // Only marks the rows as deleted, so their ids stay valid for page().
    if (!g->conn()
             .exec("UPDATE playlist SET deleted_at = 1 WHERE id IN (" + std::to_string(l.text_bpm) +
                   "," + std::to_string(l.unprepped) + ")")
             .ok()) {
      std::abort();
    }
    return l;
  }();
  return L;
}

// The same limits appear in the text+bpm crate in library() and in the values bound by
// step_bare(); all three must agree.
const char* const kTextBpm = R"({"text":"house","bpmMin":120,"bpmMax":130})";
// ?1 occurs three times but is one parameter, so a single bind fills the title, artist and genre
// patterns.
const char* const kTextBpmBare =
    "t.deleted_at IS NULL AND (t.title LIKE ?1 OR t.artist LIKE ?1 OR t.genre LIKE ?1) AND a.bpm "
    ">= ?2 AND a.bpm <= ?3";
const char* const kUnpreppedBare =
    "t.deleted_at IS NULL AND t.id NOT IN (SELECT track_id FROM cue WHERE deleted_at IS NULL)";

// Steps a bare statement through all its rows; `text_bpm` binds the three values.
int64_t step_bare(Connection& c, const std::string& sql, bool text_bpm) {
  auto s = c.prepare(sql).value();
  // Needed for SQL made from kTextBpmBare: unbound parameters are NULL, and the condition would
  // then match nothing.
  if (text_bpm) s.bind(1, "%house%").bind(2, 120.0).bind(3, 130.0);
  int64_t n = 0;
  while (s.step().value()) {
    benchmark::DoNotOptimize(s.int64(0));
    ++n;
  }
  return n;
}

void bare(benchmark::State& state, const std::string& sql, bool text_bpm) {
  Db& db = library().lib->db();
  int64_t rows = 0;
  for (auto _ : state) {
    // Locking and preparing happen inside the loop, so both are part of the bare time.
    auto g = db.lock();
    rows = step_bare(g->conn(), sql, text_bpm);
  }
  // For a COUNT(*) statement this is 1, the single result row, and not the number of tracks
  // counted.
  state.counters["rows"] = static_cast<double>(rows);
}

// The cue join gives a track with three cues three rows, which GROUP BY folds back into one while
// SUM counts the hot ones; with no cues the SUM is NULL and COALESCE makes it 0. The title order
// is settled before LIMIT applies, and t.id breaks ties.
std::string bare_page(const char* cond) {
  return std::string(
             "SELECT t.id, t.title, t.artist, t.genre, a.bpm, a.musical_key, t.duration_ms,\n"
             "COALESCE(SUM(c.kind='hot'),0), t.hash_state, a.energy_rating\n"
             "FROM track t\n"
             "LEFT JOIN analysis a ON a.track_id = t.id\n"
             "LEFT JOIN cue c ON c.track_id = t.id AND c.deleted_at IS NULL\n"
             "WHERE ") +
         cond +
         " \nGROUP BY t.id\n"
         "ORDER BY COALESCE(t.title,''), t.id\n"
         "LIMIT 200";
}

// The generator writes at most one analysis row per track, so the join does not inflate the count.
std::string bare_count(const char* cond) {
  return std::string(
             "SELECT COUNT(*) FROM track t LEFT JOIN analysis a ON a.track_id = t.id WHERE ") +
         cond;
}

void page(benchmark::State& state, int64_t crate) {
  Db& db = library().lib->db();
  int64_t total = 0, rows = 0;
  for (auto _ : state) {
    auto p = vesko::smart_playlist_tracks(db, crate, std::nullopt, std::nullopt, std::nullopt);
    if (!p.ok()) {
      state.SkipWithError(p.error().c_str());
      // After SkipWithError the loop must be left, not continued.
      return;
    }
    total = p->total;
    rows = static_cast<int64_t>(p->rows.size());
    benchmark::DoNotOptimize(p);
  }
  state.counters["total"] = static_cast<double>(total);
  state.counters["rows"] = static_cast<double>(rows);
}

void count(benchmark::State& state, const char* json) {
  Db& db = library().lib->db();
  // Built before the loop, so reading the JSON is not timed.
  const SmartCriteria c = criteria(json);
  int64_t n = 0;
  for (auto _ : state) {
    auto g = db.lock();
    n = vesko::count_smart_crate(g->conn(), c);
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
}

void BM_TextBpm_Page(benchmark::State& s) {
  page(s, library().text_bpm);
}
void BM_TextBpm_Page_Bare(benchmark::State& s) {
  bare(s, bare_page(kTextBpmBare), true);
}
void BM_TextBpm_Count(benchmark::State& s) {
  count(s, kTextBpm);
}
void BM_TextBpm_Count_Bare(benchmark::State& s) {
  bare(s, bare_count(kTextBpmBare), true);
}
void BM_Unprepped_Page(benchmark::State& s) {
  page(s, library().unprepped);
}
void BM_Unprepped_Page_Bare(benchmark::State& s) {
  bare(s, bare_page(kUnpreppedBare), false);
}
void BM_Unprepped_Count(benchmark::State& s) {
  count(s, R"({"unprepped":true})");
}
void BM_Unprepped_Count_Bare(benchmark::State& s) {
  bare(s, bare_count(kUnpreppedBare), false);
}

void BM_ListPlaylists_20Smart(benchmark::State& state) {
  Db& db = library().lib->db();
  size_t roots = 0;
  for (auto _ : state) {
    auto tree = vesko::list_playlists(db);
    if (!tree.ok()) {
      state.SkipWithError(tree.error().c_str());
      return;
    }
    roots = tree->size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["crates"] = static_cast<double>(roots);
}
void BM_ListPlaylists_20Smart_BareCounts(benchmark::State& state) {
  Db& db = library().lib->db();
  int64_t sum = 0;
  for (auto _ : state) {
    // One lock covers all 20 counts of an iteration.
    auto g = db.lock();
    // Cleared each time, so the counter shows one pass over the crates; a track in several crates
    // is counted once for each.
    sum = 0;
    for (const SmartCrate& sc : kCrates) {
      auto s = g->conn().prepare(bare_count(sc.bare)).value();
      // COUNT(*) yields a row even when nothing matches, so a missing row means a failure.
      if (!s.step().value()) std::abort();
      sum += s.int64(0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["tracks"] = static_cast<double>(sum);
}

void BM_HarmonizePreview_200(benchmark::State& state) {
  Db& db = library().lib->db();
  size_t steps = 0;
  for (auto _ : state) {
    // By now library() only returns the finished object, so calling it inside the loop adds next
    // to nothing.
    auto r = vesko::harmonize_preview(db, library().harmonize, std::nullopt, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    steps = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["steps"] = static_cast<double>(steps);
}

}  // namespace

BENCHMARK(BM_TextBpm_Page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextBpm_Page_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextBpm_Count)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextBpm_Count_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unprepped_Page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unprepped_Page_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unprepped_Count)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unprepped_Count_Bare)->Unit(benchmark::kMillisecond);
// At least three seconds of iterations, for this benchmark and its bare partner alike.
BENCHMARK(BM_ListPlaylists_20Smart)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ListPlaylists_20Smart_BareCounts)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_HarmonizePreview_200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
