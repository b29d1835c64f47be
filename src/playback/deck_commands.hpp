// The page's deck and mixer commands: load, play, pause, seek, status, rate,
// gain and crossfader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "engine/output_status.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/states.hpp"
#include "recording/recorded_sets.hpp"

namespace vesko {

class CommandTable;

struct LoadedTrack {
  int64_t track_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  double duration_ms = 0;
  std::optional<double> bpm;
  std::optional<std::string> key;
};
void write_json(JsonWriter& w, const LoadedTrack& t);

struct DeckStatus {
  bool loaded = false;
  bool playing = false;
  double position_ms = 0;
  double duration_ms = 0;
  float rate = 1.0f;
};
void write_json(JsonWriter& w, const DeckStatus& s);

// Under the database lock from start to answer: finds the track's first file
// that exists on this machine, decodes it whole, stores its waveforms when
// either is missing, installs it on the deck (playing and rate kept), sets the
// level from the stored gain and records the id in `loaded`. A failure leaves
// the deck, its level and `loaded` as they were.
Result<LoadedTrack> load_track(Db& db, const Decks& decks, LoadedIds& loaded, uint8_t deck,
                               int64_t track_id);
// Starts the deck (refused while `output` says no stream runs) and hands the
// play to the log (see log_started_play). `respond` gets the answer: an error
// at once, else null once the play is written, skipped, or had nothing to log.
// The start never waits; the answer may wait for the database lock.
void play_deck(PlayLog& log, const Decks& decks, LoadedIds& loaded, uint8_t deck,
               const AudioOutputStatus* output, std::function<void(Result<void>)> respond);
// The same, waiting on this thread for the answer.
Result<void> play_deck(PlayLog& log, const Decks& decks, LoadedIds& loaded, uint8_t deck,
                       const AudioOutputStatus* output = nullptr);
Result<void> pause_deck(const Decks& decks, uint8_t deck);
// To the frame at `position_ms` (floor, saturating), within 0..the frame count.
Result<void> seek_deck(const Decks& decks, uint8_t deck, double position_ms);
Result<DeckStatus> deck_status(const Decks& decks, uint8_t deck);
// What a deck holds, for a page that came back after its process died and so
// lost the answers of its loads: the `LoadedTrack` of the deck's last load, its
// duration that of the buffer now on the deck, or null for an empty deck. Waits
// for the database lock.
Result<std::optional<LoadedTrack>> deck_track(Db& db, const Decks& decks, LoadedIds& loaded,
                                              uint8_t deck);
Result<void> set_deck_rate(const Decks& decks, uint8_t deck, float rate);
Result<void> set_deck_gain(Mixer& mixer, uint8_t deck, float gain);
void set_crossfader(Mixer& mixer, float position);
// The mixer's crossfader as it stands, for a page that came back after its
// process died and would otherwise show the middle. Takes no lock.
float crossfader_position(const Mixer& mixer);

// The frame at `position_ms` of a track at `sample_rate`: negative times give 0,
// the count saturates at the largest 64-bit value, and the result is at most
// `frames`.
uint64_t frame_at_ms(double position_ms, uint32_t sample_rate, uint64_t frames);

// The deck level for a stored gain in dB: 10^(gain/20) in 32-bit floats,
// clamped to 0.05..20.
float level_for_gain_db(double gain_db);

// load_track, play_deck, pause_deck, seek_deck, deck_status, deck_track,
// set_deck_rate, set_deck_gain, set_crossfader, crossfader_position.
void register_deck_commands(CommandTable& table);

}  // namespace vesko
