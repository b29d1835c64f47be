// The five PCM analysers on 120 s of 44.1 kHz mono, one by one and in all.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "cuegen/intro_outro.hpp"
#include "key/detect_key.hpp"
#include "loudness/energy.hpp"
#include "loudness/loudness.hpp"
#include "tempo/tempo.hpp"

namespace {

// Runs the vesko analysers over one shared synthetic signal, which track() builds on its first
// call and then hands out by reference. Each benchmark fetches it before its timed loop, so the
// synthesis stays out of the measurement. The rate below goes into both the synthesis and the
// analyser calls, so pitch and tempo hold only while both use it.
constexpr uint32_t kRate = 44100;

// A chord, a 124 BPM kick and a little noise: enough for every analyser to
// take its full path.
const std::vector<int16_t>& track() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> out(120 * kRate);
    // The fixed seed repeats the same noise on each run, so timings compare like with like.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-300.0, 300.0);
    // Samples per beat, about 21338.7; keeping the fraction stops the kicks drifting off 124 BPM.
    const double beat = 60.0 * kRate / 124.0;
    const double chord[] = {220.0, 261.63, 329.63, 440.0};
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      double v = noise(rng);
      for (double hz : chord) v += 3000.0 * std::sin(2.0 * std::numbers::pi * hz * t);
      // Seconds since the last kick: sample 30000 is 8661.3 samples past it, so about 0.196.
      const double since = std::fmod(static_cast<double>(i), beat) / kRate;
      // The decay leaves about 5% of the kick after 0.1 s, well before the next beat.
      v += 12000.0 * std::exp(-since * 30.0) * std::sin(2.0 * std::numbers::pi * 60.0 * since);
      // The parts sum to at most 12000 + 12000 + 300 = 24300, so the clamp matters only if the
      // amplitudes are raised.
      out[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    return out;
  }();
  return samples;
}

void BM_estimate_tempo(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) benchmark::DoNotOptimize(vesko::estimate_tempo(s, kRate));
}
void BM_detect_key(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) benchmark::DoNotOptimize(vesko::detect_key(s, kRate));
}
void BM_measure_loudness(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) benchmark::DoNotOptimize(vesko::measure_loudness(s, kRate));
}
void BM_rate_energy(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) benchmark::DoNotOptimize(vesko::rate_energy(s, kRate));
}
void BM_generate_intro_outro(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) benchmark::DoNotOptimize(vesko::generate_intro_outro(s, kRate));
}
void BM_all_five(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesko::estimate_tempo(s, kRate));
    benchmark::DoNotOptimize(vesko::detect_key(s, kRate));
    benchmark::DoNotOptimize(vesko::measure_loudness(s, kRate));
    benchmark::DoNotOptimize(vesko::rate_energy(s, kRate));
    benchmark::DoNotOptimize(vesko::generate_intro_outro(s, kRate));
  }
}

BENCHMARK(BM_estimate_tempo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_detect_key)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_measure_loudness)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rate_energy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_generate_intro_outro)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_all_five)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
