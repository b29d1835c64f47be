// The audio output thread: each "[audio] " line through a fake output layer, a
// running stream's callbacks, the device-less backend, and the system's own
// layer on a machine that may have no sound device.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_output.hpp"
#include "engine/deck.hpp"
#include "engine/stream_health.hpp"
#include "support/deck_buffers.hpp"
#include "support/fake_audio_backend.hpp"

namespace vesko {
namespace {

using test::FakeAudio;
using test::FakeHost;

struct OutputRun {
  std::string err;  // everything written to standard error
  bool parked = false;
};

OutputRun run_output(AudioHost& host, std::shared_ptr<Deck> a, std::shared_ptr<Deck> b,
                     std::shared_ptr<Mixer> m, const std::function<void()>& while_parked = {}) {
  OutputRun run;
  testing::internal::CaptureStderr();
  run_audio_output(host, std::move(a), std::move(b), std::move(m), [&] {
    run.parked = true;
    if (while_parked) while_parked();
  });
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

OutputRun run_output(AudioHost& host) {
  return run_output(host, std::make_shared<Deck>(), std::make_shared<Deck>(),
                    std::make_shared<Mixer>());
}

struct FailureCase {
  std::string name;
  FakeAudio fake;
  std::string line;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

FakeAudio with(void (*set)(FakeAudio&)) {
  FakeAudio f;
  set(f);
  return f;
}

class OutputFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OutputFailure, WritesOneLineAndEnds) {
  FakeAudio fake = GetParam().fake;
  FakeHost host(fake);
  OutputRun run = run_output(host);
  EXPECT_EQ(run.err, GetParam().line + "\n");
  EXPECT_FALSE(run.parked);
  EXPECT_FALSE(fake.started);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFailure,
    ::testing::Values(
        FailureCase{"NoDevice", with([](FakeAudio& f) { f.has_device = false; }),
                    "[audio] no output device available — decks will be silent"},
        FailureCase{"ConfigUnreadable", with([](FakeAudio& f) { f.config_error = "busy"; }),
                    "[audio] could not read default output config — decks will be silent"},
        FailureCase{"SixteenBitDefault",
                    with([](FakeAudio& f) { f.config.format = SampleFormat::I16; }),
                    "[audio] device default format is I16, only F32 output is wired up — decks "
                    "will be silent"},
        FailureCase{"DoubleDefault",
                    with([](FakeAudio& f) { f.config.format = SampleFormat::F64; }),
                    "[audio] device default format is F64, only F32 output is wired up — decks "
                    "will be silent"},
        FailureCase{"BuildFails",
                    with([](FakeAudio& f) { f.build_error = "device is busy (EBUSY)"; }),
                    "[audio] failed to build stream: device is busy (EBUSY)"},
        FailureCase{"StartFails", with([](FakeAudio& f) { f.start_error = "cannot start"; }),
                    "[audio] failed to start stream: cannot start"},
        FailureCase{"NoOutputChannels", with([](FakeAudio& f) { f.config.channels = 0; }),
                    "[audio] the default output device has no output channels — decks will be "
                    "silent"}),
    [](const auto& info) { return info.param.name; });

TEST(EngineOutput, FailureAtStartTellsThePlayPathsWhy) {
  FakeAudio fake;
  fake.has_device = false;
  FakeHost host(fake);
  AudioOutputStatus status;
  testing::internal::CaptureStderr();
  run_audio_output(host, std::make_shared<Deck>(), std::make_shared<Deck>(),
                   std::make_shared<Mixer>(), status, OutputLoopHooks{[] {}, [] { return true; }});
  testing::internal::GetCapturedStderr();
  auto checked = status.check_running();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "no audio output device: no output device available");
}

// A stream that fails while running: one line, no render until a stream runs
// again (the deck holds its position), attempts to reopen until one opens, and
// the deck goes on from where it stood.
TEST(EngineOutput, FailedStreamHoldsTheDecksAndIsReopened) {
  FakeAudio fake;
  FakeHost host(fake);
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  auto mixer = std::make_shared<Mixer>();
  install_deck_buffer(*a, test::ramp_buffer(1000, 48000));
  a->playing.store(true);
  AudioOutputStatus status;
  std::vector<float> block(2 * 4, 9.0f);
  int parks = 0, waits = 0;
  std::string error_lines;
  uint64_t held = 0;
  OutputLoopHooks hooks;
  hooks.park = [&] {
    ++parks;
    EXPECT_TRUE(status.check_running().ok());
    if (parks == 1) {
      fake.data(block);
      EXPECT_EQ(a->position.load(), 4u);
      testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      fake.error("connection lost");
      fake.error("connection lost");  // the same failure again says nothing
      error_lines = testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      fake.data(block);
      EXPECT_EQ(block, std::vector<float>(8, 0.0f));
      held = a->position.load();
      EXPECT_FALSE(status.running());
      fake.build_error = "still gone";
      return;
    }
    // The second stream: rendering goes on from the held position.
    fake.data(block);
    EXPECT_EQ(a->position.load(), held + 4);
  };
  hooks.wait_before_reopen = [&] {
    ++waits;
    auto refused = status.check_running();
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error(), "no audio output device: stream error: connection lost");
    }
    if (waits == 2) fake.build_error.reset();
    return waits < 5;
  };
  testing::internal::CaptureStderr();
  run_audio_output(host, a, b, mixer, status, hooks);
  const std::string rest = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error_lines, "[audio] stream error: connection lost\n");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(parks, 2);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(held, 4u);
  EXPECT_TRUE(a->playing.load());
  EXPECT_TRUE(status.running());
}

// A track whose left sample of frame k is k / 65536: below full scale, so the
// mix passes it unclipped, and exact in float.
DeckBuffer quiet_ramp(uint64_t frames, uint32_t rate) {
  DeckBuffer b = test::ramp_buffer(frames, rate);
  for (uint64_t k = 0; k < frames; ++k) {
    b.samples[2 * k] = static_cast<float>(k) / 65536.0f;
    b.samples[2 * k + 1] = 0.0f;
  }
  return b;
}

// The stream reopened at another rate under a playing 44.1 kHz track: at 48 kHz
// a 10 ms block moves it 441 frames, and so it does at 44.1 kHz, where the
// frames play as they are.
TEST(EngineOutput, StreamReopenedAtAnotherRateKeepsTheTrackInItsOwnTime) {
  FakeAudio fake;
  FakeHost host(fake);
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  install_deck_buffer(*a, quiet_ramp(50000, 44100));
  a->playing.store(true);
  AudioOutputStatus status;
  std::vector<uint64_t> positions;
  std::vector<float> first_left;
  OutputLoopHooks hooks;
  hooks.park = [&] {
    std::vector<float> block(2 * fake.built_rate / 100, 9.0f);
    fake.data(block);
    positions.push_back(a->position.load());
    first_left.push_back(block[0]);
    if (positions.size() == 1) {
      testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      fake.error("device gone");
      fake.config.sample_rate = 44100;
    }
  };
  hooks.wait_before_reopen = [] { return true; };
  auto mixer = std::make_shared<Mixer>();
  mixer->crossfader.store(0.0f);
  testing::internal::CaptureStderr();
  run_audio_output(host, a, b, mixer, status, hooks);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0], 441u);
  EXPECT_EQ(positions[1], 882u);
  EXPECT_EQ(first_left[1], 441.0f / 65536.0f);
  EXPECT_EQ(fake.built_rate, 44100u);
}

// A layer that opened the stream at another rate than asked: the decks are
// rendered for the rate it runs at.
TEST(EngineOutput, DecksAreRenderedForTheRateTheStreamOpenedAt) {
  FakeAudio fake;
  fake.config = {2, 48000, SampleFormat::F32};
  fake.opened_rate = 44100;
  FakeHost host(fake);
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  install_deck_buffer(*a, quiet_ramp(1000, 44100));
  a->playing.store(true);
  auto mixer = std::make_shared<Mixer>();
  mixer->crossfader.store(0.0f);
  std::vector<float> block(2 * 441, 9.0f);
  run_output(host, a, b, mixer, [&] { fake.data(block); });
  EXPECT_EQ(fake.built_rate, 48000u);
  EXPECT_EQ(a->position.load(), 441u);
  EXPECT_EQ(block[2 * 1], 1.0f / 65536.0f);
  EXPECT_EQ(block[2 * 440], 440.0f / 65536.0f);
}

TEST(EngineOutput, FormatNames) {
  const std::vector<std::pair<SampleFormat, std::string>> names = {
      {SampleFormat::I8, "I8"},   {SampleFormat::I16, "I16"}, {SampleFormat::I32, "I32"},
      {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},   {SampleFormat::U16, "U16"},
      {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"}, {SampleFormat::F64, "F64"}};
  for (const auto& [format, name] : names) EXPECT_EQ(sample_format_name(format), name);
}

TEST(EngineOutput, StartFailureDropsTheStream) {
  FakeAudio fake;
  fake.start_error = "no";
  FakeHost host(fake);
  run_output(host);
  EXPECT_TRUE(fake.built);
  EXPECT_TRUE(fake.stream_dropped);
}

TEST(EngineOutput, RunningStreamMixesTheDecksAndReportsErrors) {
  FakeAudio fake;
  fake.config = {6, 44100, SampleFormat::F32};
  FakeHost host(fake);
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  auto mixer = std::make_shared<Mixer>();
  install_deck_buffer(*a, test::ramp_buffer(1000));
  a->playing.store(true);
  mixer->crossfader.store(0.0f);

  std::vector<float> block(6 * 4, 9.0f);
  std::string error_line;
  OutputRun run = run_output(host, a, b, mixer, [&] {
    // The thread writes nothing once the stream runs, and holds it while parked.
    EXPECT_FALSE(fake.stream_dropped);
    fake.data(block);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    fake.error("device unplugged");
    error_line = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
  });
  EXPECT_TRUE(run.parked);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fake.built_channels, 6u);
  EXPECT_EQ(fake.built_rate, 44100u);
  EXPECT_EQ(error_line, "[audio] stream error: device unplugged\n");
  const float l = test::left_of(0), r = test::right_of(0);
  EXPECT_EQ(std::vector<float>(block.begin(), block.begin() + 6),
            std::vector<float>({l, r, 0, 0, 0, 0}));
  EXPECT_EQ(a->position.load(), 4u);
  // A stream error changes no deck or mixer value.
  EXPECT_TRUE(a->playing.load());
  EXPECT_EQ(mixer->crossfader.load(), 0.0f);
}

TEST(EngineOutput, NullBackendDeliversStereoBlocksOfFiveHundredTwelveFrames) {
  auto host = make_null_audio_host();
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  auto config = device->default_output_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->format, SampleFormat::F32);

  std::mutex m;
  std::condition_variable cv;
  std::vector<size_t> sizes;
  auto stream = device->build_output_stream(
      2, 48000,
      [&](std::span<float> out) {
        std::lock_guard lock(m);
        sizes.push_back(out.size());
        cv.notify_all();
      },
      [](std::string_view) {}, [] {});
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.value()->start().ok());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sizes.size() >= 3; }));
  }
  stream.value().reset();  // stops and joins its thread
  for (size_t s : sizes) EXPECT_EQ(s, 1024u);
}

// The program's own layer. Where there is no sound device (as on the build
// machines) it must say so in its one line and print nothing else; where there
// is one, the stream starts silently.
TEST(EngineOutput, SystemLayerFailsCleanlyOrStartsSilently) {
  auto host = make_system_audio_host();
  OutputRun run = run_output(*host);
  if (run.parked) {
    EXPECT_EQ(run.err, "");
    return;
  }
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.rfind("[audio] ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool pulse = std::getenv("PULSE_SERVER") ||
               (runtime && std::filesystem::exists(std::filesystem::path(runtime) / "pulse"));
  if (!std::filesystem::exists("/dev/snd") && !pulse) {
    EXPECT_EQ(run.err, "[audio] no output device available — decks will be silent\n");
  }
}

// What the layer says about a running stream, step by step: a recovered
// underrun is counted once (its warning and the next block's flag are one),
// single failed writes are let pass, and writes that keep failing fail it.
TEST(EngineOutput, StreamHealthTellsUnderrunsFromFailures) {
  using Said = StreamHealth::Said;
  const std::string underrun(kRecoveredUnderrunText);
  const std::string write_error =
      "RtApiAlsa::callbackEvent: audio write error, Input/output error.";
  const std::string prepare_error =
      "RtApiAlsa::callbackEvent: error preparing device after underrun, No such device.";
  // One step: a block (with its underflow flag) or a warning, and what is said.
  struct Step {
    bool block;
    bool underflow;
    std::string warning;
    Said said;
  };
  auto block = [](bool underflow, Said said) { return Step{true, underflow, "", said}; };
  auto warning = [](const std::string& text, Said said) { return Step{false, false, text, said}; };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"warned underrun counted once",
       {block(false, Said::Nothing), warning(underrun, Said::Underrun), block(true, Said::Nothing),
        block(false, Said::Nothing)}},
      {"flag alone is an underrun",
       {block(false, Said::Nothing), block(true, Said::Underrun), block(true, Said::Underrun)}},
      {"underruns with plays between never fail",
       {warning(underrun, Said::Underrun), block(true, Said::Nothing), block(false, Said::Nothing),
        warning(underrun, Said::Underrun), block(true, Said::Nothing), block(false, Said::Nothing),
        warning(underrun, Said::Underrun), block(true, Said::Nothing), block(false, Said::Nothing),
        warning(underrun, Said::Underrun), block(true, Said::Nothing), block(false, Said::Nothing),
        warning(underrun, Said::Underrun), block(true, Said::Nothing)}},
      {"one failed write passes",
       {block(false, Said::Nothing), warning(write_error, Said::Nothing),
        block(false, Said::Nothing), block(false, Said::Nothing),
        warning(write_error, Said::Nothing), block(false, Said::Nothing)}},
      {"writes that keep failing fail",
       {block(false, Said::Nothing), warning(write_error, Said::Nothing),
        block(false, Said::Nothing), warning(write_error, Said::Nothing),
        block(false, Said::Nothing), warning(write_error, Said::Nothing),
        block(false, Said::Nothing), warning(write_error, Said::Failed)}},
      {"a device that cannot be prepared again fails",
       {warning(prepare_error, Said::Nothing), block(true, Said::Underrun),
        warning(write_error, Said::Nothing), block(false, Said::Nothing),
        warning(write_error, Said::Nothing), block(false, Said::Nothing),
        warning(write_error, Said::Failed)}},
      {"underruns with no play between fail",
       {warning(underrun, Said::Underrun), block(true, Said::Nothing),
        warning(underrun, Said::Underrun), block(true, Said::Nothing),
        warning(underrun, Said::Underrun), block(true, Said::Nothing),
        warning(underrun, Said::Failed)}},
  };
  for (const Case& c : cases) {
    StreamHealth health;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const Said said =
          step.block ? health.on_block(step.underflow) : health.on_warning(step.warning);
      EXPECT_EQ(said, step.said) << c.name << ", step " << i;
    }
  }
}

// A recovered underrun on a running stream: counted, no line, and the stream
// goes on rendering.
TEST(EngineOutput, RecoveredUnderrunsAreCountedAndTheStreamRunsOn) {
  FakeAudio fake;
  FakeHost host(fake);
  auto a = std::make_shared<Deck>(), b = std::make_shared<Deck>();
  install_deck_buffer(*a, test::ramp_buffer(1000, 48000));
  a->playing.store(true);
  AudioOutputStatus status;
  std::vector<float> block(2 * 4, 9.0f);
  std::string lines;
  OutputLoopHooks hooks;
  hooks.park = [&] {
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    fake.data(block);
    fake.underrun();
    fake.underrun();
    fake.data(block);
    lines = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fake.stream_dropped);
    EXPECT_TRUE(status.running());
  };
  testing::internal::CaptureStderr();
  run_audio_output(host, a, std::move(b), std::make_shared<Mixer>(), status, hooks);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "");
  EXPECT_EQ(status.underruns(), 2u);
  EXPECT_TRUE(status.running());
  EXPECT_TRUE(status.check_running().ok());
  EXPECT_EQ(a->position.load(), 8u);
}

// An output whose first open hangs in the layer: once the first-open limit has
// passed, the play paths hear that it is down and why, at once and from then
// on; when the open ends after all, the stream runs and plays are let through.
TEST(EngineOutput, FirstOpenThatHangsCountsAsDownAfterItsLimit) {
  struct HangingHost : AudioHost {
    FakeAudio fake;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::unique_ptr<OutputDevice> default_output_device() override {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return released; });
      return std::make_unique<test::FakeDevice>(fake);
    }
  } host;
  AudioOutputStatus status(std::chrono::milliseconds(50));
  std::mutex m;
  std::condition_variable cv;
  bool parked = false, done = false;
  std::thread output([&] {
    OutputLoopHooks hooks;
    hooks.park = [&] {
      std::unique_lock lock(m);
      parked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    };
    run_audio_output(host, std::make_shared<Deck>(), std::make_shared<Deck>(),
                     std::make_shared<Mixer>(), status, hooks);
  });
  for (int i = 0; i < 2; ++i) {
    auto refused = status.check_running();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no audio output device: the output did not open within 50 ms");
  }
  EXPECT_EQ(first_open_overdue_text(kFirstOpenLimit), "the output did not open within 5 s");
  {
    std::lock_guard lock(host.m);
    host.released = true;
  }
  host.cv.notify_all();
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return parked; });
  }
  EXPECT_TRUE(status.check_running().ok());
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  output.join();
}

}  // namespace
}  // namespace vesko
