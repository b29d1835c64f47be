#include "engine/deck.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/sinc_kernel.hpp"

namespace vesko {

void install_deck_buffer(Deck& deck, DeckBuffer buffer) {
  // Allocate before touching the deck, so the stores below follow one another.
  auto owned = std::make_shared<const DeckBuffer>(std::move(buffer));
  deck.position.store(0);
  deck.fraction.store(0.0f);
  deck.level.store(1.0f);
  deck.buffer.store(std::move(owned));
  // A render that read the playhead between the stores above and the swap
  // writes back a position of the old track; storing the start again after the
  // swap makes the new track begin at its first frame all the same.
  deck.position.store(0);
  deck.fraction.store(0.0f);
}

void set_playhead(Deck& deck, uint64_t position) {
  deck.position.exchange(position);
  deck.fraction.exchange(0.0f);
}

namespace {

inline void zero(float* from, float* to) {
  std::fill(from, to, 0.0f);
}

// Writes output frame i: a mono device gets the channels' mean, further
// channels of a wider one are silent.
inline void put_frame(float* out, size_t i, unsigned channels, float l, float r) {
  if (channels == 1) {
    out[i] = (l + r) * 0.5f;
    return;
  }
  float* frame = out + i * channels;
  frame[0] = l;
  frame[1] = r;
  for (unsigned c = 2; c < channels; ++c) frame[c] = 0.0f;
}

// Renders output frames [0, frames) from playhead (p, f); returns the first
// frame that was not rendered because the track ran out (frames when none).
template <bool kExactRate>
size_t render_frames(const float* s, uint64_t n, uint64_t& p, float& f, float rate, float* out,
                     size_t frames, unsigned channels) {
  for (size_t i = 0; i < frames; ++i) {
    if (p >= n) return i;
    float l, r;
    if constexpr (kExactRate) {
      l = s[2 * p];
      r = s[2 * p + 1];
    } else {
      uint64_t q = std::min(p + 1, n - 1);
      l = s[2 * q] * f + s[2 * p] * (1.0f - f);
      r = s[2 * q + 1] * f + s[2 * p + 1] * (1.0f - f);
    }
    put_frame(out, i, channels, l, r);
    float x = f + rate;
    // floor(x); x is small and not negative for every rate a writer stores, and
    // the conversion avoids a libm call per frame.
    float t =
        (x >= 0.0f && x < 0x1p24f) ? static_cast<float>(static_cast<int32_t>(x)) : std::floor(x);
    f = x - t;
    // Rates are kept within 0.5..2.0 by every writer; anything else must not
    // turn into an out-of-range conversion.
    p += (t >= 1.0f && t < 0x1p32f) ? static_cast<uint64_t>(t) : 0;
  }
  return frames;
}

// The same for a track whose rate is not the output's: the playhead moves `step`
// track frames per output frame (the rate scaled by the two sample rates), and
// each frame is read through the band-limited kernel. The fraction is carried in
// double precision within the block.
size_t render_converted(const float* s, uint64_t n, uint64_t& p, double& f, double step, float* out,
                        size_t frames, unsigned channels) {
  const SincKernel& kernel = SincKernel::get();
  for (size_t i = 0; i < frames; ++i) {
    if (p >= n) return i;
    float l, r;
    kernel.at(s, n, p, f, step, l, r);
    put_frame(out, i, channels, l, r);
    const double x = f + step;
    // x is not negative and small: the conversion is its floor.
    const double t = static_cast<double>(static_cast<uint64_t>(x));
    f = x - t;
    p += static_cast<uint64_t>(t);
  }
  return frames;
}

// Track frames per output frame for a track of `track_rate` at `rate` on an
// output of `output_rate`; 0 when the two rates are the same (or the output's
// is not known), and the track's frames are played as they are.
double converted_step(float rate, uint32_t track_rate, uint32_t output_rate) {
  if (output_rate == 0 || track_rate == output_rate) return 0.0;
  const double step = double{rate} * track_rate / output_rate;
  // Every writer keeps the rate within 0.5..2.0; a step that is not a finite,
  // positive number must not stall or run away with the playhead.
  return step > 0.0 && step < 1e6 ? step : 0.0;
}

void render_impl(Deck& deck, std::span<float> out, unsigned channels, uint32_t output_rate,
                 void (*during)(void*), void* context) {
  const bool playing = deck.playing.load();
  DeckBufferSlot::Pin pin = deck.buffer.pin();
  const float rate = deck.rate.load();
  if (!playing || !pin || channels == 0) {
    zero(out.data(), out.data() + out.size());
    if (during) during(context);
    return;
  }

  const DeckBuffer& buf = *pin.get();
  const uint64_t p0 = deck.position.load();
  const float f0 = deck.fraction.load();
  uint64_t p = p0;
  float f = f0;
  const uint64_t n = buf.frames;
  const size_t frames = out.size() / channels;
  float* o = out.data();
  // A buffer is never shorter than its frame count says; guard a malformed one.
  const uint64_t usable = std::min<uint64_t>(n, buf.samples.size() / 2);

  const double step = converted_step(rate, buf.sample_rate, output_rate);
  size_t done;
  if (step > 0.0) {
    double fine = f;
    done = render_converted(buf.samples.data(), usable, p, fine, step, o, frames, channels);
    f = static_cast<float>(fine);
    if (f >= 1.0f) {  // a fraction just below 1 that rounds up to it
      f = 0.0f;
      ++p;
    }
  } else if (rate == 1.0f) {
    done = render_frames<true>(buf.samples.data(), usable, p, f, rate, o, frames, channels);
  } else {
    done = render_frames<false>(buf.samples.data(), usable, p, f, rate, o, frames, channels);
  }
  zero(o + done * channels, o + out.size());
  if (p >= usable) p = std::max(p, n);  // a short buffer ends like a full one
  const bool ended = p >= n;
  const uint64_t p_end = std::min(p, n);

  if (during) during(context);

  // Write the playhead back only if nobody moved it meanwhile: a seek, a load or
  // a return to start made during this render stands, and so does its playing flag.
  uint64_t expected = p0;
  if (!deck.position.compare_exchange_strong(expected, p_end)) return;
  deck.fraction.store(f);
  // Every other writer of the playhead stores fraction 0 after its position; if
  // one came in just now, its fraction may have landed before ours.
  if (deck.position.load() != p_end) deck.fraction.store(0.0f);
  if (ended) deck.playing.store(false);
  // A load that swapped its buffer in while this render ran: the render's
  // position belongs to the old track, and the new one starts at its first frame.
  if (!deck.buffer.is_current(pin.get())) {
    uint64_t mine = p_end;
    if (deck.position.compare_exchange_strong(mine, 0)) deck.fraction.store(0.0f);
  }
}

}  // namespace

void render_deck(Deck& deck, std::span<float> out, unsigned channels, uint32_t output_rate) {
  render_impl(deck, out, channels, output_rate, nullptr, nullptr);
}

void render_deck(Deck& deck, std::span<float> out, unsigned channels, uint32_t output_rate,
                 void (*during)(void*), void* context) {
  render_impl(deck, out, channels, output_rate, during, context);
}

}  // namespace vesko
