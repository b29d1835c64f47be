// compute_waveform on six minutes of 44.1 kHz stereo (target: at most 100 ms).
#include "waveform/waveform.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

void BM_ComputeWaveformSixMinutes(benchmark::State& state) {
  constexpr uint32_t kRate = 44100;
  // 360 s at 44100 Hz is 15,876,000 frames, hence 31,752,000 interleaved floats.
  constexpr size_t kFrames = 360 * kRate;
  std::vector<float> samples(2 * kFrames);
  // The fixed seed gives each run the same signal, so timings can be compared.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  for (size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto tone = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 60 * t) +
                                         0.2 * std::sin(2 * std::numbers::pi * 880 * t));
    // Each channel draws its own noise, so left and right differ. The peak stays within 0.4 + 0.2
    // + 0.1 = 0.7.
    samples[2 * i] = tone + noise(rng);
    samples[2 * i + 1] = tone + noise(rng);
  }
  for (auto _ : state) {
    auto w = vesko::compute_waveform(samples, kRate);
    if (!w.ok()) {
      state.SkipWithError(w.error().c_str());
      return;
    }
    // Keeps the optimiser from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(w->detail.data());
  }
}
BENCHMARK(BM_ComputeWaveformSixMinutes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
