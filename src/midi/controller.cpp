/*
 * Picks out the controller's port by name and turns its three-byte messages into deck and mixer
 * changes. Each message goes through midi_input_callback, which decodes it into at most one
 * action, applies that to the shared targets and, after a play press, sends the LED state back.
 * Decoding touches nothing but the connection's stored halves, which let a 14-bit control arrive
 * as two separate messages; applying needs no halves.
 */
#include "midi/controller.hpp"

#include "playback/deck_actions.hpp"

namespace vesko {

bool is_controller_port(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    // Only ASCII letters change, whatever the locale; other bytes of the name pass through as they
    // are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("DDJ") != std::string::npos || upper.find("FLX4") != std::string::npos;
}

std::optional<MidiPort> find_controller_port(const std::vector<MidiPort>& ports) {
  for (const MidiPort& port : ports) {
    if (port.name && is_controller_port(*port.name)) return port;
  }
  return std::nullopt;
}

namespace {

constexpr uint8_t kPlayNote = 0x0B;
constexpr uint8_t kCueNote = 0x0C;
constexpr uint8_t kFaderHigh = 0x13;
constexpr uint8_t kFaderLow = 0x33;
constexpr uint8_t kTempoHigh = 0x00;
constexpr uint8_t kTempoLow = 0x20;
constexpr uint8_t kCrossfaderHigh = 0x1F;
constexpr uint8_t kCrossfaderLow = 0x3F;

// n = high × 128 + low, as a float.
float fourteen_bit(uint8_t high, uint8_t low) {
  // The largest value is 127 * 128 + 127 = 16383, the divisor used below to reach exactly 1.
  return static_cast<float>(static_cast<unsigned>(high) * 128u + low);
}

float unit_value(float n) {
  return n / 16383.0f;
}

// ±8 % around 1.0, in 32-bit floats in this order.
float rate_value(float n) {
  // 0 gives 0.92 and 16383 gives 1.08. The centre falls between 8191 and 8192, so no position
  // gives exactly 1.0 before float rounding.
  return ((n / 16383.0f) - 0.5f) * 2.0f * 0.08f + 1.0f;
}

std::optional<ControllerAction> decode_note(uint8_t deck, uint8_t note, uint8_t velocity) {
  // Velocity 0 is a release.
  if (velocity == 0) return std::nullopt;
  if (note == kPlayNote) return ControllerAction{ControllerActionKind::TogglePlay, deck, 0.0f};
  if (note == kCueNote) return ControllerAction{ControllerActionKind::BackToStart, deck, 0.0f};
  return std::nullopt;
}

// Either half yields an action at once, paired with the last stored other half. Moving from 8191
// (63, 127) to 8192 (64, 0) with the high half first therefore passes through 64 * 128 + 127 =
// 8319 until the low half arrives. `deck` indexes two-element arrays, so it must be 0 or 1.
std::optional<ControllerAction> decode_deck_control(uint8_t deck, uint8_t control, uint8_t v,
                                                    ControllerHalves& h) {
  switch (control) {
    case kFaderHigh:
      h.fader_high[deck] = v;
      break;
    case kFaderLow:
      h.fader_low[deck] = v;
      break;
    case kTempoHigh:
      h.tempo_high[deck] = v;
      break;
    case kTempoLow:
      h.tempo_low[deck] = v;
      break;
    default:
      return std::nullopt;
  }
  if (control == kFaderHigh || control == kFaderLow) {
    float n = fourteen_bit(h.fader_high[deck], h.fader_low[deck]);
    return ControllerAction{ControllerActionKind::DeckGain, deck, unit_value(n)};
  }
  float n = fourteen_bit(h.tempo_high[deck], h.tempo_low[deck]);
  return ControllerAction{ControllerActionKind::DeckRate, deck, rate_value(n)};
}

std::optional<ControllerAction> decode_crossfader(uint8_t control, uint8_t v, ControllerHalves& h) {
  if (control == kCrossfaderHigh) {
    h.crossfader_high = v;
  } else if (control == kCrossfaderLow) {
    h.crossfader_low = v;
  } else {
    return std::nullopt;
  }
  float n = fourteen_bit(h.crossfader_high, h.crossfader_low);
  return ControllerAction{ControllerActionKind::Crossfader, 0, unit_value(n)};
}

}  // namespace

std::optional<ControllerAction> decode_controller_message(std::span<const uint8_t> message,
                                                          ControllerHalves& halves) {
  if (message.size() != 3) return std::nullopt;
  const uint8_t status = message[0];
  const uint8_t data1 = message[1];
  const uint8_t data2 = message[2];
  // Data bytes are 7-bit: a set top bit is a status byte, not a value.
  if (data1 > 0x7F || data2 > 0x7F) return std::nullopt;
  switch (status) {
    case 0x90:  // channel 1: deck A
    case 0x91:  // channel 2: deck B
      // The case labels limit the difference to 0 or 1, which keeps the deck index within the
      // halves' arrays.
      return decode_note(status - 0x90, data1, data2);
    case 0xB0:
    case 0xB1:
      return decode_deck_control(status - 0xB0, data1, data2, halves);
    case 0xB6:  // channel 7: the crossfader
      return decode_crossfader(data1, data2, halves);
    default:
      return std::nullopt;
  }
}

void apply_controller_action(const ControllerAction& action, const ControllerTargets& targets) {
  const uint8_t deck = action.deck;
  switch (action.kind) {
    case ControllerActionKind::TogglePlay:
      // Actions can also be built by other callers, so the index is checked again before it
      // reaches the decks. The crossfader case has no such check because it ignores `deck`.
      if (deck > 1) return;
      toggle_play(targets.decks, *targets.play_log, *targets.loaded_ids, deck, targets.audio.get());
      return;
    case ControllerActionKind::BackToStart:
      if (deck > 1) return;
      back_to_start(*targets.decks[deck]);
      return;
    case ControllerActionKind::Crossfader:
      store_crossfader(*targets.mixer, action.value);
      return;
    case ControllerActionKind::DeckGain:
      if (deck > 1) return;
      store_deck_gain(*targets.mixer, deck, action.value);
      return;
    case ControllerActionKind::DeckRate:
      if (deck > 1) return;
      store_deck_rate(*targets.decks[deck], action.value);
      return;
  }
}

void midi_input_callback(double /*timestamp*/, std::span<const uint8_t> message,
                         ControllerInput& input) {
  auto action = decode_controller_message(message, input.halves_);
  if (!action) return;
  apply_controller_action(*action, input.targets_);
  // Only a play press can light or clear the LED here; back-to-start sends nothing. Without an LED
  // output the action has still been applied.
  if (action->kind != ControllerActionKind::TogglePlay || !input.led_ || action->deck > 1) return;
  // Read after the action, so the LED shows its outcome.
  const bool playing = input.targets_.decks[action->deck]->playing.load();
  // Deck B now playing sends 0x91, 0x0B, 0x7F; a press that leaves it stopped sends 0x00 as the
  // last byte.
  const uint8_t led[3] = {static_cast<uint8_t>(0x90 + action->deck), kPlayNote,
                          static_cast<uint8_t>(playing ? 0x7F : 0x00)};
  input.led_->send(led);
}

void ControllerInput::on_message(double timestamp, std::span<const uint8_t> message) {
  midi_input_callback(timestamp, message, *this);
}

}  // namespace vesko
