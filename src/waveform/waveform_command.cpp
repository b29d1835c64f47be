// track_waveform: the stored blobs of a track, for the page to draw.
#include <sqlite3.h>

#include "db/db.hpp"
#include "lib/command.hpp"
#include "lib/record.hpp"
#include "waveform/waveform.hpp"

namespace vesko {

namespace {

std::span<const uint8_t> bytes_of(std::string_view blob) {
  return {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()};
}

}  // namespace

constexpr auto kWaveformView = describe<WaveformView>(
    key("overview", &WaveformView::overview), key("detail", &WaveformView::detail),
    key("detailColumnsPerSec", &WaveformView::detail_columns_per_sec));

void write_json(JsonWriter& w, const WaveformView& v) {
  write_record(w, v, kWaveformView);
}

Result<std::optional<WaveformView>> track_waveform(Db& db, int64_t track_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  // Any failure here (no row, a NULL or non-blob value, a failing statement)
  // answers null: the page then simply has no waveform to draw.
  auto stmt =
      guard->conn().prepare("SELECT waveform_lo, waveform_hi FROM analysis WHERE track_id=?1");
  if (!stmt.ok()) return std::optional<WaveformView>();
  stmt->bind(1, track_id);
  auto row = stmt->step();
  if (!row.ok() || !row.value()) return std::optional<WaveformView>();
  if (stmt->column_type(0) != SQLITE_BLOB || stmt->column_type(1) != SQLITE_BLOB)
    return std::optional<WaveformView>();
  WaveformView view;
  view.overview = encode_base64(bytes_of(stmt->blob(0)));
  view.detail = encode_base64(bytes_of(stmt->blob(1)));
  return std::optional<WaveformView>(std::move(view));
}

void register_waveform_commands(CommandTable& table) {
  table.add(
      command<"track_waveform", Mode::Async, Takes<state::db>, I64<"trackId">>(track_waveform));
}

}  // namespace vesko
