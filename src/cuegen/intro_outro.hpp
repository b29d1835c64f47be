// Intro and outro positions from a 100 ms loudness envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vesko {

struct IntroOutro {
  std::optional<double> intro;  // ms; start of the first audible window, when >= 1500
  std::optional<double> outro;  // ms; end of the last loud window before the final audible one
};

IntroOutro generate_intro_outro(std::span<const int16_t> samples, uint32_t sample_rate);

}  // namespace vesko
