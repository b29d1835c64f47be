/*
 * Orders a crate so that the transitions between neighbouring tracks have low tiers. A TierMatrix
 * holds the tier of each ordered pair; order_positions builds a greedy chain from it and then
 * improves the chain by reversing segments. harmonize_order and harmonize_preview both run this
 * and attach to each track the tier from the one before it. The preview reads the crate under the
 * database lock and writes nothing; storing an order is a separate call to harmonize_apply, which
 * takes the ids as given.
 */
#include "harmonize/harmonize.hpp"

#include <algorithm>

#include "harmonize/crate_order.hpp"
#include "harmonize/transition_tier.hpp"
#include "lib/record.hpp"

namespace vesko {

namespace {

// A bound on the work, as each pass tries every pair of movable positions; the passes stop sooner
// once one brings no gain.
constexpr int kMaxPasses = 8;

// Tiers between every two entries, computed once per call: the chain and the
// reversal passes look the same transitions up many times.
class TierMatrix {
 public:
  explicit TierMatrix(const std::vector<HarmonizeTrack>& e) : n_(e.size()), tiers_(n_ * n_) {
    for (size_t a = 0; a < n_; ++a) {
      for (size_t b = 0; b < n_; ++b) {
        // Row a, column b holds the tier of playing b after a: with 3 entries, (1, 2) is cell 5.
        tiers_[a * n_ + b] = transition_tier(e[a].bpm, e[a].key, e[b].bpm, e[b].key);
      }
    }
  }
  int operator()(size_t a, size_t b) const { return tiers_[a * n_ + b]; }

 private:
  // Must stay declared before tiers_, whose initializer uses it; members are initialised in
  // declaration order.
  size_t n_;
  std::vector<uint8_t> tiers_;
};

// The proposed order as entry indices.
std::vector<size_t> order_positions(const std::vector<HarmonizeTrack>& e, const TierMatrix& tier,
                                    std::optional<int64_t> lock_first,
                                    std::optional<int64_t> lock_last) {
  const size_t n = e.size();
  // Without this, the start at entry 0 would index an empty list.
  if (n == 0) return {};
  if (n == 1) return {0};

  // An id that is not in the crate gives none, so that lock is ignored. If the track is entered
  // twice, its first entry is the one pinned.
  auto index_of = [&](std::optional<int64_t> id) -> std::optional<size_t> {
    if (!id) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      if (e[i].id == *id) return i;
    }
    return std::nullopt;
  };
  const std::optional<size_t> first = index_of(lock_first);
  const std::optional<size_t> last = index_of(lock_last);

  // Greedy chain: from the current track, the first remaining candidate with
  // the lowest tier; a pinned last track waits for the final place.
  std::vector<size_t> p;
  p.reserve(n);
  std::vector<bool> used(n, false);
  // Without a first lock the chain starts at the crate's first entry, which the reversals may
  // still move.
  const size_t start = first.value_or(0);
  p.push_back(start);
  used[start] = true;
  while (p.size() < n) {
    const size_t cur = p.back();
    const size_t remaining = n - p.size();
    std::optional<size_t> choice;
    int best = 0;
    for (size_t j = 0; j < n; ++j) {
      if (used[j]) continue;
      // Once a single place remains the pinned entry is let through, so every round finds a choice
      // and the dereference below holds.
      if (last && j == *last && remaining > 1) continue;
      int t = tier(cur, j);
      if (!choice || t < best) {
        choice = j;
        best = t;
      }
    }
    p.push_back(*choice);
    used[*choice] = true;
  }

  // Segment reversal: only the two transitions at the segment's ends count.
  const size_t lo = first ? 1 : 0;
  const size_t hi = last ? n - 1 : n;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool improved = false;
    for (size_t i = lo; i + 1 < hi; ++i) {
      for (size_t j = i + 1; j < hi; ++j) {
        // For A B C D with i = 1 and j = 2, before is A-B plus C-D and after is A-C plus B-D. A
        // segment touching either end of the list has no neighbour there, so that side counts
        // nothing.
        int before = 0, after = 0;
        if (i > 0) {
          before += tier(p[i - 1], p[i]);
          after += tier(p[i - 1], p[j]);
        }
        if (j + 1 < n) {
          before += tier(p[j], p[j + 1]);
          after += tier(p[i], p[j + 1]);
        }
        // Needs a strict gain; with ties allowed, the same segment could be turned back and forth
        // until the passes run out.
        if (after < before) {
          // The scan goes on over the changed order at once. The + 1 takes position j into the
          // range.
          std::reverse(p.begin() + static_cast<std::ptrdiff_t>(i),
                       p.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          improved = true;
        }
      }
    }
    if (!improved) break;
  }
  return p;
}

// The preview's row reader picks these by position, 0 to 4.
constexpr const char* kEntryColumns = "t.id, t.title, t.artist, a.bpm, a.musical_key";

// Sets every live entry of the track in this crate, so a track entered twice gets the same rank on
// both.
constexpr const char* kApply =
    "UPDATE playlist_item SET rank = ?1, updated_by = 'harmonize' WHERE playlist_id = ?2 AND "
    "track_id = ?3 AND deleted_at IS NULL";

}  // namespace

constexpr auto kHarmonizeStep = describe<HarmonizeStep>(
    key("id", &HarmonizeStep::id), key("title", &HarmonizeStep::title),
    key("artist", &HarmonizeStep::artist), key("bpm", &HarmonizeStep::bpm),
    key("key", &HarmonizeStep::key), key("tierFromPrevious", &HarmonizeStep::tier_from_previous));

void write_json(JsonWriter& w, const HarmonizeStep& s) {
  write_record(w, s, kHarmonizeStep);
}

std::vector<std::pair<int64_t, std::optional<uint8_t>>> harmonize_order(
    const std::vector<HarmonizeTrack>& entries, std::optional<int64_t> lock_first,
    std::optional<int64_t> lock_last) {
  const TierMatrix tier(entries);
  const std::vector<size_t> p = order_positions(entries, tier, lock_first, lock_last);
  std::vector<std::pair<int64_t, std::optional<uint8_t>>> out;
  out.reserve(p.size());
  for (size_t k = 0; k < p.size(); ++k) {
    std::optional<uint8_t> t;
    // The matrix stores uint8_t, so the cast back from int loses nothing. The first track has no
    // predecessor and keeps none.
    if (k > 0) t = static_cast<uint8_t>(tier(p[k - 1], p[k]));
    out.emplace_back(entries[p[k]].id, t);
  }
  return out;
}

Result<std::vector<HarmonizeStep>> harmonize_preview(Db& db, int64_t playlist_id,
                                                     std::optional<int64_t> lock_first,
                                                     std::optional<int64_t> lock_last) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  auto read = regular_crate_entries<HarmonizeTrack>(
      conn, playlist_id, "Harmonize", kEntryColumns, [](const Stmt& s, HarmonizeTrack& t) {
        // A misfit in one column ends the reading of that row and leaves the entry out of the
        // proposal.
        return read_id(s, 0, t.id) && read_opt_text(s, 1, t.title) &&
               read_opt_text(s, 2, t.artist) && read_opt_f64(s, 3, t.bpm) &&
               read_opt_text(s, 4, t.key);
      });
  if (!read.ok()) return std::move(read).take_error();
  std::vector<HarmonizeTrack>& entries = read.value();
  if (entries.empty()) return Err("This crate has no tracks to harmonize.");
  // Tested before the matrix is built, because its size is the square of the entry count: 300
  // entries would take 90,000 cells.
  if (entries.size() > kHarmonizeLimit) {
    return Err("Harmonize works on one set at a time — this crate has " +
               std::to_string(entries.size()) + " tracks, over the " +
               std::to_string(kHarmonizeLimit) + "-track limit. Narrow it down first.");
  }

  // Entries with the same track id hold the same values, so each step reads
  // the entry the order placed there.
  const TierMatrix tier(entries);
  const std::vector<size_t> p = order_positions(entries, tier, lock_first, lock_last);
  std::vector<HarmonizeStep> steps;
  steps.reserve(p.size());
  for (size_t k = 0; k < p.size(); ++k) {
    const HarmonizeTrack& e = entries[p[k]];
    HarmonizeStep step{e.id, e.title, e.artist, e.bpm, e.key, std::nullopt};
    if (k > 0) step.tier_from_previous = static_cast<uint8_t>(tier(p[k - 1], p[k]));
    steps.push_back(std::move(step));
  }
  return steps;
}

Result<void> harmonize_apply(Db& db, int64_t playlist_id,
                             const std::vector<int64_t>& ordered_track_ids) {
  // A track's place in the list becomes its rank.
  return apply_crate_order(db, playlist_id, ordered_track_ids, kApply);
}

}  // namespace vesko
