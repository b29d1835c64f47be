// A collection document as the page sends it to `import_collection`: read as
// the payload's records, imported into a scratch library, and exported again.
// An import is all or nothing, so a refused one must leave every count as it was.
#include <array>

#include "commands/import_collection.hpp"
#include "export/export_collection.hpp"
#include "fuzz_support.hpp"

using namespace vesko;

namespace {

// The order matters: the summary checks below read index 0 as tracks and index 1 as cues. The
// names are joined straight into SQL, so they must stay constants.
constexpr std::array<const char*, 5> kCountedTables = {"track", "cue", "playlist", "playlist_item",
                                                       "file"};

std::array<int64_t, kCountedTables.size()> row_counts(Db& db) {
  std::array<int64_t, kCountedTables.size()> counts{};
  // Held until the return, so all the counts are taken under one lock.
  auto guard = db.lock();
  if (!guard.ok()) vesko::fuzz::fault("lock", guard.error());
  for (size_t i = 0; i < kCountedTables.size(); ++i) {
    auto s =
        guard->conn().prepare_uncached(std::string("SELECT count(*) FROM ") + kCountedTables[i]);
    if (!s.ok()) vesko::fuzz::fault("count", s.error());
    auto row = s->step();
    if (!row.ok() || !row.value()) vesko::fuzz::fault("count", kCountedTables[i]);
    counts[i] = s->int64(0);
  }
  return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchLibrary library(100);
  fuzz::fuzz_volume();
  auto doc = parse_json(fuzz::text_of(data, size));
  if (!doc.ok()) return 0;
  auto payload = read_import_payload(doc.value());
  if (!payload.ok()) return 0;
  auto db = library.next();
  // The library keeps rows from earlier inputs, so the checks compare differences, not totals: 40
  // tracks before and 43 after require a summary of 3.
  const auto before = row_counts(*db);
  auto summary = import_collection(*db, payload.value());
  const auto after = row_counts(*db);
  if (db->poisoned()) fuzz::fault("import_collection", "left the database lock poisoned");
  if (!summary.ok()) {
    // Compares all five tables, since a refusal halfway through could leave rows in one and not in
    // another.
    if (before != after) fuzz::fault("refused import changed the library", summary.error());
    return 0;
  }
  if (after[0] - before[0] != static_cast<int64_t>(summary->tracks))
    fuzz::fault("import summary", "track count differs from the rows inserted");
  if (after[1] - before[1] != static_cast<int64_t>(summary->cues))
    fuzz::fault("import summary", "cue count differs from the rows inserted");
  // Whatever the import accepted must also export, and the written text must parse again, so odd
  // strings or numbers that got into the library show up here.
  auto exported = export_collection(*db);
  if (!exported.ok()) fuzz::fault("export_collection", exported.error());
  std::string out;
  JsonWriter w(out);
  write_json(w, exported.value());
  if (!parse_json(out).ok()) fuzz::fault("export is not JSON", out);
  return 0;
}
