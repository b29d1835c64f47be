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

// Fills `out`, interleaved by `channels`, for an output running at
// `output_rate` frames a second, from the deck and advances its playhead;
// silence when the deck is not playing or empty. A playing deck that runs out
// stops by itself at its last frame. Real-time safe: no allocation, lock,
// system call or free. Samples of a trailing incomplete frame are zeroed.
//
// The playhead stays in the track's own frames, and at rate 1.0 one second of
// the track lasts one second of output. A track at the output's rate (or an
// output rate of 0, not known) is played frame for frame at rate 1.0 and by a
// linear step between frames at other rates; any other track is read through
// a band-limited interpolator (engine/sinc_kernel.hpp) at the rate scaled by
// the track's rate over the output's.
void render_deck(Deck& deck, std::span<float> out, unsigned channels, uint32_t output_rate);

// The same, calling `during(context)` after the block is computed and before the
// playhead is written back, so tests can land a seek or a load inside a render.
void render_deck(Deck& deck, std::span<float> out, unsigned channels, uint32_t output_rate,
                 void (*during)(void*), void* context);

}  // namespace vesko
