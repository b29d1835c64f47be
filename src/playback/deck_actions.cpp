/*
 * Changes deck and mixer state through atomic fields, clamping rate, gain and crossfader before
 * they are stored. Functions that return a Result report a bad deck index, while the void ones
 * drop it. Starting and logging are separate steps, and the log step must follow a successful
 * start.
 */
#include "playback/deck_actions.hpp"

#include <algorithm>

#include "engine/deck.hpp"

namespace vesko {

float clamp_value(float v, float lo, float hi) {
  // The argument order handles NaN: std::max returns its first argument when the comparison is
  // false, so a NaN rate becomes 0.5.
  return std::min(hi, std::max(lo, v));
}

Result<void> check_deck(unsigned deck) {
  if (deck > 1) return Err(invalid_deck_text(deck));
  return {};
}

// The index is checked before it selects a deck, and an empty deck is reported ahead of a missing
// output.
Result<void> start_deck(const Decks& decks, uint8_t deck, const AudioOutputStatus* output) {
  VESKO_TRY(check_deck(deck));
  Deck& d = *decks[deck];
  if (!d.buffer.has_buffer()) return Err("no track loaded on this deck");
  if (output) VESKO_TRY(output->check_running());
  d.playing.exchange(true);
  return {};
}

bool log_started_play(PlayLog& log, LoadedIds& loaded, uint8_t deck, std::function<void()> done) {
  return log_play_after_start(log, loaded, deck, std::move(done));
}

void toggle_play(const Decks& decks, PlayLog& log, LoadedIds& loaded, uint8_t deck,
                 const AudioOutputStatus* output) {
  if (deck > 1) return;
  // One exchange decides: a deck that was playing is now paused.
  if (decks[deck]->playing.exchange(false)) return;
  // The exchange already left `playing` false, so a refused start leaves the deck paused and logs
  // nothing.
  if (!start_deck(decks, deck, output).ok()) return;
  (void)log_started_play(log, loaded, deck);
}

void back_to_start(Deck& deck) {
  set_playhead(deck, 0);
}

void back_to_start(const Decks& decks, uint8_t deck) {
  if (deck <= 1) back_to_start(*decks[deck]);
}

void store_deck_rate(Deck& deck, float rate) {
  deck.rate.store(clamp_value(rate, kMinDeckRate, kMaxDeckRate));
}

void store_deck_rate(const Decks& decks, uint8_t deck, float rate) {
  if (deck <= 1) store_deck_rate(*decks[deck], rate);
}

void store_deck_gain(Mixer& mixer, uint8_t deck, float gain) {
  if (deck > 1) return;
  (deck == 0 ? mixer.gain_a : mixer.gain_b).store(clamp_value(gain, 0.0f, kMaxDeckGain));
}

void store_crossfader(Mixer& mixer, float position) {
  mixer.crossfader.store(clamp_value(position, 0.0f, 1.0f));
}

}  // namespace vesko
