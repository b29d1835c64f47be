// The DDJ-FLX4 controller: which ports are its, what its messages mean, and how
// they drive the decks and the mixer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "engine/output_status.hpp"
#include "lib/states.hpp"
#include "midi/midi_backend.hpp"
#include "recording/recorded_sets.hpp"

namespace vesko {

// True when the upper-cased name contains "DDJ" or "FLX4".
bool is_controller_port(std::string_view name);
// The first port, in enumeration order, whose name can be read and is the
// controller's; none when there is none.
std::optional<MidiPort> find_controller_port(const std::vector<MidiPort>& ports);

enum class ControllerActionKind : uint8_t {
  TogglePlay,
  BackToStart,
  Crossfader,
  DeckGain,
  DeckRate
};

struct ControllerAction {
  ControllerActionKind kind = ControllerActionKind::TogglePlay;
  uint8_t deck = 0;    // 0 = deck A, 1 = deck B; unused by Crossfader
  float value = 0.0f;  // Crossfader, DeckGain and DeckRate only
  bool operator==(const ControllerAction&) const = default;
};

// The last 7-bit half received of each 14-bit control. All zero when an input
// connection opens; a half is replaced by the next one of its kind, never reset.
struct ControllerHalves {
  uint8_t fader_high[2] = {0, 0};  // channel fader, deck A and B
  uint8_t fader_low[2] = {0, 0};
  uint8_t tempo_high[2] = {0, 0};
  uint8_t tempo_low[2] = {0, 0};
  uint8_t crossfader_high = 0;
  uint8_t crossfader_low = 0;
  bool operator==(const ControllerHalves&) const = default;
};

// Decodes one message, storing the half a 14-bit control carries. Only the
// 3-byte messages of the controller's map give an action; all else gives none,
// a message with a data byte of 0x80 or more (not MIDI data) among them, and
// leaves the halves alone.
std::optional<ControllerAction> decode_controller_message(std::span<const uint8_t> message,
                                                          ControllerHalves& halves);

// What the controller drives: shared handles to deck A and B, the mixer, the
// play log (which holds the database) and the loaded track ids.
struct ControllerTargets {
  Decks decks;
  std::shared_ptr<Mixer> mixer;
  std::shared_ptr<PlayLog> play_log;
  std::shared_ptr<LoadedIds> loaded_ids;
  // Null where no output thread runs; else play is refused while no stream runs.
  std::shared_ptr<AudioOutputStatus> audio = nullptr;
};

// Applies an action with the same fields and clamps as the page's deck
// commands. A deck index above 1 is ignored. Never waits for the library: a
// play's log entry goes to the play log.
void apply_controller_action(const ControllerAction& action, const ControllerTargets& targets);

// The input connection's data: the callback's targets and halves, and the LED
// output when one could be opened.
class ControllerInput final : public MidiInputHandler {
 public:
  ControllerInput(ControllerTargets targets, std::unique_ptr<MidiOutput> led)
      : targets_(std::move(targets)), led_(std::move(led)) {}
  void on_message(double timestamp, std::span<const uint8_t> message) override;
  const ControllerHalves& halves() const { return halves_; }

 private:
  friend void midi_input_callback(double, std::span<const uint8_t>, ControllerInput&);
  ControllerTargets targets_;
  ControllerHalves halves_;
  std::unique_ptr<MidiOutput> led_;
};

// Per message: decode, apply, and after a play/pause press set the deck's play
// LED (0x90 + deck, 0x0B, 0x7F when it now plays, else 0x00). The timestamp is
// ignored.
void midi_input_callback(double timestamp, std::span<const uint8_t> message,
                         ControllerInput& input);

}  // namespace vesko
