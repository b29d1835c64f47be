// track_waveform: the stored blobs of a track, for the page to draw.
#include <sqlite3.h>

#include "db/db.hpp"
#include "lib/command.hpp"
#include "waveform/waveform.hpp"

namespace vesko {

namespace {

std::span<const uint8_t> bytes_of(std::string_view blob) {
  return {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()};
}

}  // namespace

void write_json(JsonWriter& w, const WaveformView& v) {
  w.begin_object();
  w.key("overview");
  w.string(v.overview);
  w.key("detail");
  w.string(v.detail);
  w.key("detailColumnsPerSec");
  w.int64(v.detail_columns_per_sec);
  w.end_object();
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
  table.add({"track_waveform", Mode::Async, [](const AppStates& states, const JValue* raw) {
               Args args("track_waveform", states, raw);
               auto db = args.db();
               const int64_t track_id = args.i64("trackId");
               if (args.failed()) return args.failure();
               return reply(track_waveform(*db, track_id));
             }});
}

}  // namespace vesko
