// The audio output thread: opens the default output device, runs one stream
// whose callback renders and mixes both decks, and then sleeps for good. When it
// cannot, it writes one "[audio] " line to standard error and ends; the decks
// then stay silent while every command goes on working.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engine/audio_backend.hpp"
#include "lib/states.hpp"

namespace vesko {

// The thread body the set-up hook starts: the system's output, or the
// device-less test backend when `null_audio` is set. Returns only on failure.
void audio_output_thread(std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                         std::shared_ptr<Mixer> mixer, bool null_audio = false);

// The same over a given host. Once the stream runs it calls `park`, holding the
// stream, and returns when `park` does (the program's park never does).
void run_audio_output(AudioHost& host, std::shared_ptr<Deck> deck_a, std::shared_ptr<Deck> deck_b,
                      std::shared_ptr<Mixer> mixer, const std::function<void()>& park);

// The stream's error callback: "[audio] stream error: {}". Nothing else happens.
void output_error_callback(std::string_view error);

// Sleeps for the rest of the process.
[[noreturn]] void park_forever();

// One line to standard error in a single write.
void write_audio_line(std::string_view line);

}  // namespace vesko
