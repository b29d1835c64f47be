// Deck and mixer actions shared by the page's deck commands and the DDJ-FLX4
// controller, so both write the same fields with the same clamps (the last
// write wins). Each field is written as one atomic value; none of these waits
// for the library: a play's log entry is handed to the play log's own thread.
#pragma once

#include <cstdint>
#include <functional>

#include "db/db.hpp"
#include "engine/output_status.hpp"
#include "lib/result.hpp"
#include "lib/states.hpp"
#include "recording/recorded_sets.hpp"

namespace vesko {

inline constexpr float kMinDeckRate = 0.5f;
inline constexpr float kMaxDeckRate = 2.0f;
inline constexpr float kMaxDeckGain = 2.0f;

// Raises `v` to `lo`, then lowers it to `hi` (a NaN ends at `lo`).
float clamp_value(float v, float lo, float hi);

// Deck index check: 0 (A) and 1 (B) pass; any other value fails with
// "invalid deck {}: only 0 (A) and 1 (B) exist".
Result<void> check_deck(unsigned deck);

// Sets a loaded deck playing from where it stands; position, fraction and rate
// are kept. Fails with the deck check's text, "no track loaded on this deck",
// or, while `output` says no stream runs, "no audio output device: {reason}".
// A null `output` (no output thread in this process) refuses nothing.
Result<void> start_deck(const Decks& decks, uint8_t deck,
                        const AudioOutputStatus* output = nullptr);

// The step after a successful start on both play paths: when LoadedIds holds a
// track for the deck, hands a live play stamped with the time now to the play
// log, which writes it into the recorded set open at that time once the
// database lock is free. Never waits. A poisoned lock, a failed log or a full
// queue only skips the entry. True when queued: `done` then runs on the log's
// thread once the entry was written or skipped.
bool log_started_play(PlayLog& log, LoadedIds& loaded, uint8_t deck,
                      std::function<void()> done = {});

// The controller's play button: pauses a playing deck (nothing logged);
// otherwise starts it and hands the play to the log as above. A start refused
// (an empty deck, no output stream) is dropped. A deck above 1 is ignored. Read
// the deck's `playing` afterwards for the play LED. Never waits for the library.
void toggle_play(const Decks& decks, PlayLog& log, LoadedIds& loaded, uint8_t deck,
                 const AudioOutputStatus* output = nullptr);

// Return to start: position 0 and fraction 0, `playing` untouched, on an empty
// deck too. A render in progress does not undo it. A deck above 1 is ignored.
void back_to_start(Deck& deck);
void back_to_start(const Decks& decks, uint8_t deck);

// The deck's rate, clamped to 0.5..2.0. Works on an empty deck; loads keep it.
// A deck above 1 is ignored.
void store_deck_rate(Deck& deck, float rate);
void store_deck_rate(const Decks& decks, uint8_t deck, float rate);
// gain_a (deck 0) or gain_b (deck 1), clamped to 0..2; another deck is ignored.
void store_deck_gain(Mixer& mixer, uint8_t deck, float gain);
// The crossfader, clamped to 0..1 (0 is deck A alone, 1 deck B alone).
void store_crossfader(Mixer& mixer, float position);

}  // namespace vesko
