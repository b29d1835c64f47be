#include "playback/deck_commands.hpp"

#include <malloc.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "commands/volumes.hpp"
#include "decode/decode.hpp"
#include "engine/deck.hpp"
#include "lib/command.hpp"
#include "lib/record.hpp"
#include "playback/deck_actions.hpp"
#include "waveform/waveform.hpp"
#include "workers/decode_pool.hpp"

namespace vesko {

constexpr auto kLoadedTrack = describe<LoadedTrack>(
    key("trackId", &LoadedTrack::track_id), key("title", &LoadedTrack::title),
    key("artist", &LoadedTrack::artist), key("durationMs", &LoadedTrack::duration_ms),
    key("bpm", &LoadedTrack::bpm), key("key", &LoadedTrack::key));

void write_json(JsonWriter& w, const LoadedTrack& t) {
  write_record(w, t, kLoadedTrack);
}

constexpr auto kDeckStatus = describe<DeckStatus>(
    key("loaded", &DeckStatus::loaded), key("playing", &DeckStatus::playing),
    key("positionMs", &DeckStatus::position_ms), key("durationMs", &DeckStatus::duration_ms),
    key("rate", &DeckStatus::rate));

void write_json(JsonWriter& w, const DeckStatus& s) {
  write_record(w, s, kDeckStatus);
}

uint64_t frame_at_ms(double position_ms, uint32_t sample_rate, uint64_t frames) {
  // max(position, 0) lets a NaN through as 0, as a negative time.
  const double ms = position_ms > 0 ? position_ms : 0.0;
  const double t = ms / 1000.0 * static_cast<double>(sample_rate);
  // Toward zero, saturating: a seek far past the end lands on the last frame.
  const uint64_t count = t >= 0x1p64 ? UINT64_MAX : static_cast<uint64_t>(t);
  return std::min(count, frames);
}

float level_for_gain_db(double gain_db) {
  // To the nearest float, with values beyond its range becoming infinities.
  float g;
  if (std::fabs(gain_db) > static_cast<double>(FLT_MAX) && std::isfinite(gain_db)) {
    g = gain_db < 0 ? -INFINITY : INFINITY;
  } else {
    g = static_cast<float>(gain_db);
  }
  const float level = std::pow(10.0f, g / 20.0f);
  return clamp_value(level, 0.05f, 20.0f);
}

namespace {

double frames_to_ms(uint64_t frames, uint32_t sample_rate) {
  if (sample_rate == 0) return 0;
  return static_cast<double>(frames) / static_cast<double>(sample_rate) * 1000.0;
}

bool is_number(int type) {
  return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

// The track's file locations that are not dead, in the order the database
// gives them. Rows whose columns aren't text are skipped.
Result<std::vector<std::pair<std::string, std::string>>> file_locations(Connection& conn,
                                                                        int64_t track_id) {
  auto stmt = conn.prepare(
      "SELECT v.fs_uuid, f.rel_path\n"
      "FROM file f JOIN volume v ON v.id = f.volume_id\n"
      "WHERE f.track_id = ?1 AND f.state != 'dead'");
  if (!stmt.ok()) return std::move(stmt).take_error();
  stmt->bind(1, track_id);
  std::vector<std::pair<std::string, std::string>> rows;
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more.ok()) {
      // The first step also reports a failed bind; a later failure ends the rows.
      if (first) return std::move(more).take_error();
      break;
    }
    if (!more.value()) break;
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT) continue;
    rows.emplace_back(stmt->text(0), stmt->text(1));
  }
  return rows;
}

std::optional<std::filesystem::path> first_existing_file(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  const DriveTable drives = current_drive_table();  // once for all the track's files
  for (const auto& [key, rel] : rows) {
    auto path = locate_volume_file(key, rel, drives);
    if (!path) continue;
    std::error_code ec;
    // Follows links; any kind of file-system object counts.
    const std::filesystem::file_status st = std::filesystem::status(*path, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) continue;
    return path;
  }
  return std::nullopt;
}

// Stores both waveform blobs unless the analysis row has both already. Every
// failure is ignored; a track without an analysis row gets nothing stored.
void store_missing_waveforms(Connection& conn, int64_t track_id, const DeckBuffer& buffer) {
  {
    auto check = conn.prepare(
        "SELECT waveform_lo IS NOT NULL AND waveform_hi IS NOT NULL FROM analysis WHERE "
        "track_id=?1");
    if (check.ok()) {
      check->bind(1, track_id);
      auto row = check->step();
      if (row.ok() && row.value() && check->int64(0) != 0) return;
    }
  }
  auto bands = compute_waveform(std::span<const float>(buffer.samples), buffer.sample_rate);
  if (!bands.ok()) return;
  std::vector<uint8_t> lo = encode_waveform_blob(bands->overview);
  std::vector<uint8_t> hi = encode_waveform_blob(bands->detail);
  auto update =
      conn.prepare("UPDATE analysis SET waveform_lo=?1, waveform_hi=?2 WHERE track_id=?3");
  if (!update.ok()) return;
  update->bind_blob(1, lo.data(), lo.size());
  update->bind_blob(2, hi.data(), hi.size());
  update->bind(3, track_id);
  (void)update->run();
}

// The track row's title and artist and the analysis row's tempo and key, as a
// load answers them; a track without a row fails.
Result<LoadedTrack> loaded_track_row(Connection& conn, int64_t track_id) {
  LoadedTrack answer;
  answer.track_id = track_id;
  {
    auto stmt = conn.prepare("SELECT title, artist FROM track WHERE id=?1");
    if (!stmt.ok()) return std::move(stmt).take_error();
    stmt->bind(1, track_id);
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!row.value()) return Err("Query returned no rows");
    answer.title = stmt->opt_text(0);
    answer.artist = stmt->opt_text(1);
  }
  {
    auto stmt = conn.prepare("SELECT bpm, musical_key FROM analysis WHERE track_id=?1");
    if (stmt.ok()) {
      stmt->bind(1, track_id);
      auto row = stmt->step();
      const int bpm_type = row.ok() && row.value() ? stmt->column_type(0) : SQLITE_BLOB;
      const int key_type = row.ok() && row.value() ? stmt->column_type(1) : SQLITE_BLOB;
      // Both or neither: a value of the wrong type fails the whole query.
      if ((bpm_type == SQLITE_NULL || is_number(bpm_type)) &&
          (key_type == SQLITE_NULL || key_type == SQLITE_TEXT)) {
        answer.bpm = stmt->opt_f64(0);
        answer.key = stmt->opt_text(1);
      }
    }
  }
  return answer;
}

}  // namespace

namespace {

Result<LoadedTrack> load_onto_deck(Db& db, const Decks& decks, LoadedIds& loaded, uint8_t deck,
                                   int64_t track_id) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  VESKO_TRY(check_deck(deck));
  Connection& conn = guard->conn();

  auto rows = file_locations(conn, track_id);
  if (!rows.ok()) return std::move(rows).take_error();
  if (rows->empty()) return Err("no file is linked to this track — import or scan first");
  auto path = first_existing_file(*rows);
  if (!path) return Err("track's file could not be found on disk — try Scan library first");

  auto track_row = loaded_track_row(conn, track_id);
  if (!track_row.ok()) return std::move(track_row).take_error();
  LoadedTrack answer = std::move(track_row).value();
  std::optional<double> gain_db;
  {
    auto stmt = conn.prepare("SELECT gain_db FROM analysis WHERE track_id=?1");
    if (stmt.ok()) {
      stmt->bind(1, track_id);
      auto row = stmt->step();
      if (row.ok() && row.value() && is_number(stmt->column_type(0))) gain_db = stmt->f64(0);
    }
  }
  auto decoded = decode_deck_buffer(*path);
  if (!decoded.ok()) return std::move(decoded).take_error();
  DeckBuffer& buffer = decoded.value();

  // Nothing from here on fails the command.
  store_missing_waveforms(conn, track_id, buffer);
  answer.duration_ms = frames_to_ms(buffer.frames, buffer.sample_rate);
  Deck& d = *decks[deck];
  install_deck_buffer(d, std::move(buffer));
  if (gain_db) d.level.store(level_for_gain_db(*gain_db));
  loaded.at(deck).store(track_id);
  return answer;
}

}  // namespace

Result<LoadedTrack> load_track(Db& db, const Decks& decks, LoadedIds& loaded, uint8_t deck,
                               int64_t track_id) {
  Result<LoadedTrack> answer = load_onto_deck(db, decks, loaded, deck, track_id);
  // A load passes a whole track through the heap (the decoders' parts, the
  // waveform's working copies); what was freed goes back to the system now,
  // after the lock, instead of staying with whichever arena held it.
  malloc_trim(0);
  return answer;
}

void play_deck(PlayLog& log, const Decks& decks, LoadedIds& loaded, uint8_t deck,
               const AudioOutputStatus* output, std::function<void(Result<void>)> respond) {
  auto started = start_deck(decks, deck, output);
  if (!started.ok()) return respond(std::move(started));
  // Shared, so the answer can still be given here when the log has no room.
  auto answer = std::make_shared<std::function<void(Result<void>)>>(std::move(respond));
  if (!log_started_play(log, loaded, deck, [answer] { (*answer)(Result<void>()); })) {
    (*answer)(Result<void>());
  }
}

Result<void> play_deck(PlayLog& log, const Decks& decks, LoadedIds& loaded, uint8_t deck,
                       const AudioOutputStatus* output) {
  std::promise<Result<void>> answer;
  auto got = answer.get_future();
  play_deck(log, decks, loaded, deck, output,
            [&answer](Result<void> r) { answer.set_value(std::move(r)); });
  return got.get();
}

Result<void> pause_deck(const Decks& decks, uint8_t deck) {
  VESKO_TRY(check_deck(deck));
  decks[deck]->playing.exchange(false);
  return {};
}

Result<void> seek_deck(const Decks& decks, uint8_t deck, double position_ms) {
  VESKO_TRY(check_deck(deck));
  Deck& d = *decks[deck];
  auto view = d.buffer.pin_or_load();
  if (!view) return Err("no track loaded on this deck");
  set_playhead(d, frame_at_ms(position_ms, view->sample_rate, view->frames));
  return {};
}

Result<DeckStatus> deck_status(const Decks& decks, uint8_t deck) {
  VESKO_TRY(check_deck(deck));
  Deck& d = *decks[deck];
  DeckStatus s;
  auto view = d.buffer.pin_or_load();
  if (view) {
    s.loaded = true;
    s.position_ms = frames_to_ms(d.position.load(), view->sample_rate);
    s.duration_ms = frames_to_ms(view->frames, view->sample_rate);
  }
  s.playing = d.playing.load();
  s.rate = d.rate.load();
  return s;
}

Result<std::optional<LoadedTrack>> deck_track(Db& db, const Decks& decks, LoadedIds& loaded,
                                              uint8_t deck) {
  VESKO_TRY(check_deck(deck));
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  // Read under the lock, which every load holds until its id is stored, so the
  // id and the buffer are of one load.
  const int64_t track_id = loaded.at(deck).load();
  auto view = decks[deck]->buffer.pin_or_load();
  if (track_id == -1 || !view) return std::optional<LoadedTrack>();
  auto row = loaded_track_row(guard->conn(), track_id);
  LoadedTrack answer;
  if (row.ok()) {
    answer = std::move(row).value();
  } else {
    // A track deleted since its load still plays: it is shown by its id alone.
    answer.track_id = track_id;
  }
  answer.duration_ms = frames_to_ms(view->frames, view->sample_rate);
  return std::optional<LoadedTrack>(std::move(answer));
}

Result<void> set_deck_rate(const Decks& decks, uint8_t deck, float rate) {
  VESKO_TRY(check_deck(deck));
  store_deck_rate(*decks[deck], rate);
  return {};
}

Result<void> set_deck_gain(Mixer& mixer, uint8_t deck, float gain) {
  VESKO_TRY(check_deck(deck));
  store_deck_gain(mixer, deck, gain);
  return {};
}

void set_crossfader(Mixer& mixer, float position) {
  store_crossfader(mixer, position);
}

float crossfader_position(const Mixer& mixer) {
  return mixer.crossfader.load();
}

void register_deck_commands(CommandTable& table) {
  using state::db, state::decks, state::loaded_ids, state::mixer, state::audio, state::play_log;
  table.add(
      command<"load_track", Mode::Async, Takes<db, decks, loaded_ids>, U8<"deck">, I64<"trackId">>(
          load_track));
  // The deck starts on the delivering thread, before the call could queue behind
  // anything; the answer follows once the play log has written the play. The
  // library is not used, but its absence is told first, as by every play path.
  table.add(starter<"play_deck", Takes<db, decks, loaded_ids, play_log>, U8<"deck">, audio>(
      [](Db&, const Decks& k, LoadedIds& l, PlayLog& log, uint8_t deck,
         const AudioOutputStatus* out, std::function<void(Result<void>)> respond) {
        play_deck(log, k, l, deck, out, std::move(respond));
      }));
  table.add(command<"pause_deck", Mode::Sync, Takes<decks>, U8<"deck">>(pause_deck));
  table.add(
      command<"seek_deck", Mode::Sync, Takes<decks>, U8<"deck">, F64<"positionMs">>(seek_deck));
  table.add(command<"deck_status", Mode::Sync, Takes<decks>, U8<"deck">>(deck_status));
  table.add(command<"deck_track", Mode::Async, Takes<db, decks, loaded_ids>, U8<"deck">>(
      [](Db& d, const Decks& k, LoadedIds& l, uint8_t deck) { return deck_track(d, k, l, deck); }));
  table.add(
      command<"set_deck_rate", Mode::Sync, Takes<decks>, U8<"deck">, F32<"rate">>(set_deck_rate));
  table.add(
      command<"set_deck_gain", Mode::Sync, Takes<mixer>, U8<"deck">, F32<"gain">>(set_deck_gain));
  table.add(command<"set_crossfader", Mode::Sync, Takes<mixer>, F32<"position">>(set_crossfader));
  table.add(command<"crossfader_position", Mode::Sync, Takes<mixer>>(crossfader_position));
}

}  // namespace vesko
