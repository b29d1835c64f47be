#include "lib/setup.hpp"

#include <system_error>
#include <thread>

#include "commands/search.hpp"
#include "db/library.hpp"
#include "engine/audio_output.hpp"
#include "midi/midi_watch.hpp"
#include "recording/recorded_sets.hpp"
#include "workers/decode_pool.hpp"

namespace vesko {

void spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fatal_startup("failed to spawn thread: " + e.code().message());
  }
}

AppStates setup_hook(const SetupOptions& options) {
  // First half: the data directory and the library.
  std::filesystem::path dir;
  if (options.data_dir) {
    dir = *options.data_dir;
  } else {
    auto found = app_data_dir();
    if (!found) fatal_startup(found.error());
    dir = std::move(found.value());
  }
  auto conn = open_library(dir);
  if (!conn) fatal_startup(conn.error());

  // Second half: the shared states, in order of creation, and the two threads.
  auto db = std::make_shared<Db>(std::move(conn.value()));
  auto deck_a = std::make_shared<Deck>();
  auto deck_b = std::make_shared<Deck>();
  auto mixer = std::make_shared<Mixer>();
  auto loaded_ids = std::make_shared<LoadedIds>();
  // The plays of both play paths are written on a thread of their own.
  std::shared_ptr<PlayLog> play_log;
  try {
    play_log = std::make_shared<PlayLog>(db);
  } catch (const std::system_error& e) {
    fatal_startup("failed to spawn thread: " + e.code().message());
  }

  std::shared_ptr<AudioOutputStatus> audio;
  if (options.start_audio) {
    audio = std::make_shared<AudioOutputStatus>();
    spawn_detached_thread([deck_a, deck_b, mixer, audio, null_audio = options.null_audio] {
      audio_output_thread(deck_a, deck_b, mixer, audio, null_audio);
    });
  }

  auto status = std::make_shared<MidiStatus>();

  if (options.start_midi) {
    spawn_detached_thread([deck_a, deck_b, mixer, status, play_log, loaded_ids, audio] {
      midi_watch_thread(deck_a, deck_b, mixer, status, play_log, loaded_ids, audio);
    });
  }

  // Registered only after both threads started: decks, mixer, status, loadedIds, db.
  AppStates states;
  states.decks = std::make_shared<Decks>(Decks{deck_a, deck_b});
  states.mixer = std::move(mixer);
  states.status = std::move(status);
  states.loaded_ids = std::move(loaded_ids);
  states.db = std::move(db);
  states.audio = std::move(audio);
  states.play_log = std::move(play_log);
  if (options.read_search_ahead) {
    spawn_detached_thread([db = states.db] { read_ahead_for_search(*db); });
  }
  // In the background, for the first load to be as quick as the later ones.
  start_decode_workers_ahead();
  return states;
}

}  // namespace vesko
