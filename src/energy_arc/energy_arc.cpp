/*
 * Plans an order for a crate's tracks from their energy ratings, and separately writes a given
 * order back. The preview reads the entries under the database lock, splits rated from unrated,
 * arranges the rated ones by shape and joins the ids back to their titles and artists, changing
 * nothing stored. Applying takes its ids from the caller and does not compute the arc again.
 */
#include "energy_arc/energy_arc.hpp"

#include <algorithm>
#include <unordered_map>

#include "harmonize/crate_order.hpp"
#include "lib/record.hpp"

namespace vesko {

namespace {

struct ArcTrack {
  int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<int64_t> energy;
};

// The row reader in energy_arc_preview fetches these by index, 0 to 3, so the order here and there
// must change together.
constexpr const char* kEntryColumns = "t.id, t.title, t.artist, a.energy_rating";

// The match is on track id, so one run gives the same rank to both live rows of a track listed
// twice; rows with deleted_at set keep their old rank.
constexpr const char* kApply =
    "UPDATE playlist_item SET rank = ?1, updated_by = 'energy_arc' WHERE playlist_id = ?2 AND "
    "track_id = ?3 AND deleted_at IS NULL";

}  // namespace

Result<ArcShape> read_arc_shape(const JValue& v) {
  // The spelling must match exactly, case included: "cooldown" is refused.
  if (v.kind != JValue::Kind::String) return Err(invalid_type(v, "string or map"));
  if (v.s == "build") return ArcShape::Build;
  if (v.s == "peak") return ArcShape::Peak;
  if (v.s == "coolDown") return ArcShape::CoolDown;
  return Err("unknown variant `" + v.s + "`, expected one of `build`, `peak`, `coolDown`");
}

constexpr auto kArcStep =
    describe<ArcStep>(key("id", &ArcStep::id), key("title", &ArcStep::title),
                      key("artist", &ArcStep::artist), key("energy", &ArcStep::energy));

void write_json(JsonWriter& w, const ArcStep& s) {
  write_record(w, s, kArcStep);
}

constexpr auto kArcPreview = describe<ArcPreview>(key("steps", &ArcPreview::steps),
                                                  key("unratedCount", &ArcPreview::unrated_count));

void write_json(JsonWriter& w, const ArcPreview& p) {
  write_record(w, p, kArcPreview);
}

ArcOrder order_energy_arc(const std::vector<std::pair<std::optional<int64_t>, int64_t>>& entries,
                          ArcShape shape) {
  ArcOrder out;
  std::vector<std::pair<int64_t, int64_t>> rated;  // (energy, id), crate order
  for (const auto& [energy, id] : entries) {
    if (energy) {
      rated.emplace_back(*energy, id);
    } else {
      out.unrated.push_back(id);
    }
  }
  // Comparing the energy alone in a stable sort keeps equal ratings in crate order; comparing
  // whole pairs would order them by id.
  std::stable_sort(rated.begin(), rated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t m = rated.size();
  out.rated.reserve(m);
  switch (shape) {
    case ArcShape::Build:
      for (const auto& r : rated) out.rated.push_back(r.second);
      break;
    case ArcShape::CoolDown:
      // The test comes before the decrement, so the unsigned k still reaches index 0 and an empty
      // list is skipped. Equal ratings come out in reverse crate order.
      for (size_t k = m; k-- > 0;) out.rated.push_back(rated[k].second);
      break;
    case ArcShape::Peak: {
      // From the top down, every other entry rises to the peak (reversed list
      // A) and the ones in between fall after it (list B).
      std::vector<int64_t> rise, fall;
      // Energies 1 2 3 4 5 are taken from the top: rise gets 5 3 1 and fall gets 4 2, which join
      // as 1 3 5 4 2. The highest goes to rise first, so a single rated track is the whole arc.
      for (size_t k = 0; k < m; ++k) {
        (k % 2 == 0 ? rise : fall).push_back(rated[m - 1 - k].second);
      }
      out.rated.assign(rise.rbegin(), rise.rend());
      out.rated.insert(out.rated.end(), fall.begin(), fall.end());
      break;
    }
  }
  return out;
}

Result<ArcPreview> energy_arc_preview(Db& db, int64_t playlist_id, ArcShape shape) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  auto read = regular_crate_entries<ArcTrack>(
      conn, playlist_id, "Energy-arc planning", kEntryColumns, [](const Stmt& s, ArcTrack& t) {
        return read_id(s, 0, t.id) && read_opt_text(s, 1, t.title) &&
               read_opt_text(s, 2, t.artist) && read_opt_i64(s, 3, t.energy);
      });
  if (!read.ok()) return std::move(read).take_error();
  std::vector<ArcTrack>& entries = read.value();
  if (entries.empty()) return Err("This crate has no tracks to plan an arc for.");

  std::vector<std::pair<std::optional<int64_t>, int64_t>> input;
  input.reserve(entries.size());
  // Holds pointers into entries, which must not grow or be reordered while the map is in use.
  std::unordered_map<int64_t, const ArcTrack*> by_id;
  for (const ArcTrack& t : entries) {
    input.emplace_back(t.energy, t.id);
    by_id.emplace(t.id, &t);  // the first entry of an id; every entry of it holds the same values
  }
  const ArcOrder order = order_energy_arc(input, shape);

  ArcPreview preview;
  preview.steps.reserve(entries.size());
  for (int64_t id : order.rated) {
    // Every ordered id came from entries, so the lookup finds it; a track listed twice gives two
    // steps.
    const ArcTrack& t = *by_id.at(id);
    preview.steps.push_back({t.id, t.title, t.artist, t.energy});
  }
  for (int64_t id : order.unrated) {
    const ArcTrack& t = *by_id.at(id);
    preview.steps.push_back({t.id, t.title, t.artist, std::nullopt});
  }
  // Counts entries, not distinct tracks: an unrated track listed twice adds two.
  preview.unrated_count = order.unrated.size();
  return preview;
}

Result<void> energy_arc_apply(Db& db, int64_t playlist_id,
                              const std::vector<int64_t>& ordered_track_ids) {
  return apply_crate_order(db, playlist_id, ordered_track_ids, kApply);
}

}  // namespace vesko
