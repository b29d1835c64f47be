// Tracks with analysis values, crates and crate entries for the crate-feature
// tests and benchmarks. Header-only, over TempLibrary.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/library_fixture.hpp"

namespace vesko::testing {

// Puts tracks, crates, crate entries, cues and files straight into a temporary library's database,
// so a test can state the exact rows it needs. The ids that track() and crate() return are what
// entry(), cue() and file() take, so tracks and crates come first. The three methods that return
// an id hold the database lock from preparing the insert until that id is read. In them, a failed
// lock, prepare or run throws std::runtime_error, which ends the test's setup at that point.
struct TrackSpec {
  // Arguments are positional and may stop early: TrackSpec("A", std::nullopt, "House", 124.0)
  // leaves artist, key and energy empty. The fields without a parameter keep their defaults until
  // assigned afterwards.
  TrackSpec(std::optional<std::string> title_ = std::nullopt,
            std::optional<std::string> artist_ = std::nullopt,
            std::optional<std::string> genre_ = std::nullopt,
            std::optional<double> bpm_ = std::nullopt,
            std::optional<std::string> key_ = std::nullopt,
            std::optional<int64_t> energy_ = std::nullopt)
      : title(std::move(title_)),
        artist(std::move(artist_)),
        genre(std::move(genre_)),
        bpm(bpm_),
        key(std::move(key_)),
        energy(energy_) {}
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> genre;
  std::optional<double> bpm;
  std::optional<std::string> key;
  std::optional<int64_t> energy;
  // True with bpm, key and energy all empty still inserts a row, which is a different case from
  // having none.
  bool analysis = true;  // false: no analysis row at all
  std::string hash_state = "done";
  int64_t play_count = 0;
  std::optional<int64_t> deleted_at;
};

class CrateLibrary : public TempLibrary {
 public:
  int64_t track(const TrackSpec& t) {
    auto g = db().lock();
    if (!g.ok()) throw std::runtime_error(g.error());
    Connection& c = g->conn();
    auto s = c.prepare(
        "INSERT INTO track(title, artist, genre, hash_state, play_count, duration_ms, added_at, "
        "deleted_at, updated_at, updated_by) VALUES (?1, ?2, ?3, ?4, ?5, 180000, 1, ?6, 1, "
        "'import')");
    if (!s.ok()) throw std::runtime_error(s.error());
    s->bind(1, t.title).bind(2, t.artist).bind(3, t.genre).bind(4, t.hash_state);
    s->bind(5, t.play_count).bind(6, t.deleted_at);
    if (auto r = s->run(); !r.ok()) throw std::runtime_error(r.error());
    // Read before the analysis insert below, since a later insert on this connection can change
    // the last rowid.
    const int64_t id = c.last_insert_rowid();
    if (t.analysis) {
      auto a = c.prepare(
          "INSERT INTO analysis(track_id, bpm, musical_key, energy_rating, analyzer_ver, "
          "analyzed_at) VALUES (?1, ?2, ?3, ?4, 'test', 1)");
      if (!a.ok()) throw std::runtime_error(a.error());
      a->bind(1, id).bind(2, t.bpm).bind(3, t.key).bind(4, t.energy);
      if (auto r = a->run(); !r.ok()) throw std::runtime_error(r.error());
    }
    return id;
  }

  // A crate under `parent` (a root when none).
  int64_t crate(const std::string& name, const std::string& kind = "list",
                const std::string& rank = "a000000", std::optional<int64_t> parent = std::nullopt,
                std::optional<std::string> smart_query = std::nullopt) {
    auto g = db().lock();
    if (!g.ok()) throw std::runtime_error(g.error());
    auto s = g->conn().prepare(
        "INSERT INTO playlist(parent_id, name, kind, smart_query, rank, updated_at, updated_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, 'import')");
    if (!s.ok()) throw std::runtime_error(s.error());
    // The bind numbers follow the column list, so rank, though an earlier parameter than parent,
    // is bound last as ?5.
    s->bind(1, parent).bind(2, name).bind(3, kind).bind(4, smart_query).bind(5, rank);
    if (auto r = s->run(); !r.ok()) throw std::runtime_error(r.error());
    return g->conn().last_insert_rowid();
  }

  // The answer is the id of the new playlist_item row, not of the track or the crate.
  int64_t entry(int64_t crate_id, int64_t track_id, const std::string& rank,
                std::optional<int64_t> deleted_at = std::nullopt) {
    auto g = db().lock();
    if (!g.ok()) throw std::runtime_error(g.error());
    auto s = g->conn().prepare(
        "INSERT INTO playlist_item(playlist_id, track_id, rank, added_at, deleted_at, "
        "updated_by) VALUES (?1, ?2, ?3, 1, ?4, 'import')");
    if (!s.ok()) throw std::runtime_error(s.error());
    s->bind(1, crate_id).bind(2, track_id).bind(3, rank).bind(4, deleted_at);
    if (auto r = s->run(); !r.ok()) throw std::runtime_error(r.error());
    return g->conn().last_insert_rowid();
  }

  // A deleted cue gets 5 as its deletion time. The kind is pasted between quotes in the SQL text,
  // so it must hold no quote itself.
  void cue(int64_t track_id, const std::string& kind = "hot", bool deleted = false) {
    exec(
        "INSERT INTO cue(track_id, kind, position_ms, deleted_at, updated_at, updated_by) "
        "VALUES (" +
        std::to_string(track_id) + ", '" + kind + "', 0, " + (deleted ? "5" : "NULL") +
        ", 1, 'import')");
  }

  // Every file lands on volume 1: the first call creates that volume and OR IGNORE lets later
  // calls reuse it. The counter keeps paths distinct, f1.mp3 and then f2.mp3, even for files of
  // the same track.
  void file(int64_t track_id, const std::string& state) {
    exec(
        "INSERT OR IGNORE INTO volume(id, fs_uuid, label, last_seen) VALUES (1, 'letter:E', "
        "'letter:E', 1)");
    exec(
        "INSERT INTO file(volume_id, rel_path, size_bytes, mtime_ms, track_id, state, "
        "first_seen, last_seen) VALUES (1, 'f" +
        std::to_string(++files_) + ".mp3', 1, 1, " + std::to_string(track_id) + ", '" + state +
        "', 1, 1)");
  }

 private:
  int files_ = 0;
};

}  // namespace vesko::testing
