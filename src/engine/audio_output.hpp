// The audio output thread: opens the default output device and runs one stream
// whose callback renders and mixes both decks. When it cannot open one at
// start, it writes one "[audio] " line to standard error and ends; the decks
// then stay silent and the play paths refuse to start them. A stream that fails
// while running is reported once, closed, and the default device is opened
// again every 2 seconds until a stream runs; meanwhile nothing renders, so the
// decks hold their positions and go on from there. An underrun the layer
// recovered from is no failure: it is counted in the status and the stream
// runs on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/audio_backend.hpp"
#include "engine/output_status.hpp"
#include "lib/states.hpp"

namespace vesko {

// The thread body the set-up hook starts: the system's output, or the
// device-less test backend when `null_audio` is set. Returns only on failure.
// `status` tells the play paths whether a stream runs.
void audio_output_thread(std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                         std::shared_ptr<Mixer> mixer, std::shared_ptr<AudioOutputStatus> status,
                         bool null_audio = false);

struct OutputLoopHooks {
  // Called, holding the stream, each time one starts running; when it returns
  // with the stream still running the thread ends.
  std::function<void()> park;
  // Called after a running stream failed and was closed, before each attempt to
  // open the default device again; false ends the thread.
  std::function<bool()> wait_before_reopen;
};

// The thread's loop over a given host.
void run_audio_output(AudioHost& host, std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                      std::shared_ptr<Mixer> mixer, AudioOutputStatus& status,
                      const OutputLoopHooks& hooks);

// One stream over a given host: calls `park` once it runs and returns when
// `park` does; no reopening.
void run_audio_output(AudioHost& host, std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                      std::shared_ptr<Mixer> mixer, const std::function<void()>& park);

inline constexpr std::chrono::seconds kReopenInterval{2};

// The line of a failure while a stream runs: "[audio] stream error: {}".
void output_error_callback(std::string_view error);

// Sleeps for the rest of the process.
[[noreturn]] void park_forever();

// One line to standard error in a single write.
void write_audio_line(std::string_view line);

}  // namespace vesko
