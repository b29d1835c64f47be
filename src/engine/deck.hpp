// The deck engine: installing a decoded track on a deck, moving its playhead
// from other threads, and rendering one block of it on the audio callback.
#pragma once

#include <cstdint>
#include <span>

#include "lib/states.hpp"

namespace vesko {

// Puts `buffer` on the deck and rewinds it to its first frame at level 1.0.
// `playing` and `rate` are kept, so a playing deck goes on with the new track.
// Never waits for the audio callback; the old buffer is freed once no render
// holds it.
void install_deck_buffer(Deck& deck, DeckBuffer buffer);

// Moves the playhead to a whole frame (fraction 0) from outside the callback:
// seeks and the controller's return to start. A render in progress never
// undoes it.
void set_playhead(Deck& deck, uint64_t position);

// Fills `out`, interleaved by `channels`, from the deck and advances its
// playhead; silence when the deck is not playing or empty. A playing deck that
// runs out stops by itself at its last frame. Real-time safe: no allocation,
// lock, system call or free. Samples of a trailing incomplete frame are zeroed.
void render_deck(Deck& deck, std::span<float> out, unsigned channels);

// The same, calling `during(context)` after the block is computed and before the
// playhead is written back, so tests can land a seek or a load inside a render.
void render_deck(Deck& deck, std::span<float> out, unsigned channels, void (*during)(void*),
                 void* context);

}  // namespace vesko
