// The frequency of a recorded or rendered tone, read from its waveform.
#pragma once

#include <cstddef>
#include <vector>

namespace vesko::test {

// Frequency from the rising zero crossings, each placed between its samples.
inline double crossing_frequency(const std::vector<float>& x, double rate) {
  double first = -1, last = -1;
  int cycles = -1;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++cycles;
    }
  }
  return cycles > 0 ? cycles * rate / (last - first) : 0;
}

}  // namespace vesko::test
