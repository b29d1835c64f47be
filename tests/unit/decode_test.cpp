// Decoding real files made at test time: the format matrix, error texts and
// the stop rules of the mono and the deck decoders.
#include "decode/decode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/audio_fixtures.hpp"
#include "support/scratch_dir.hpp"
#include "workers/deck_segments.hpp"

namespace vesko {
namespace {

using test::run_ffmpeg;
using TempDir = test::ScratchDir;

constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = 66150;  // 1.5 s

// Stereo source: a 1 kHz tone, the right channel at a lower level, so the
// mono average and the channel order both matter.
std::vector<int16_t> source_samples() {
  return test::sine_s16(kFrames, kRate, 1000, {0.8, 0.3});
}

struct Cell {
  std::string name;
  std::string file;                // output name; its extension picks the container
  std::vector<std::string> codec;  // ffmpeg output options
  bool lossless;
  size_t granule;  // lossy: decoded length is a whole number of codec frames (0: any)
};

void PrintTo(const Cell& cell, std::ostream* os) {
  *os << cell.name;
}

class FormatMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FormatMatrix, Decodes) {
  const Cell& cell = GetParam();
  TempDir dir;
  const auto src = dir / "source.wav";
  const auto samples = source_samples();
  test::write_wav_s16(src, 2, kRate, samples);
  const auto path = dir / cell.file;
  std::vector<std::string> args = {"-i", src.string()};
  args.insert(args.end(), cell.codec.begin(), cell.codec.end());
  args.push_back(path.string());
  ASSERT_TRUE(run_ffmpeg(args)) << "ffmpeg could not make " << cell.file;

  auto mono = decode_to_mono_pcm(path, 120);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->sample_rate, kRate);
  EXPECT_EQ(mono->channels, 2u);
  auto stereo = decode_to_stereo(path);
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  EXPECT_EQ(stereo->sample_rate, kRate);
  EXPECT_EQ(stereo->frames, mono->samples.size());
  EXPECT_EQ(stereo->samples.size(), 2 * stereo->frames);

  // A zero-filled tail longer than the decoders' idle-input bound ends the
  // stream without changing a sample.
  const auto tailed = dir / ("tailed-" + cell.file);
  std::filesystem::copy_file(path, tailed);
  std::filesystem::resize_file(tailed, std::filesystem::file_size(path) + (6u << 20));
  auto tailed_mono = decode_to_mono_pcm(tailed, 120);
  ASSERT_TRUE(tailed_mono.ok()) << tailed_mono.error();
  EXPECT_EQ(tailed_mono->samples, mono->samples);
  auto tailed_stereo = decode_to_stereo(tailed);
  ASSERT_TRUE(tailed_stereo.ok()) << tailed_stereo.error();
  EXPECT_EQ(tailed_stereo->samples, stereo->samples);

  if (cell.lossless) {
    auto reference = decode_to_mono_pcm(src, 120);
    ASSERT_TRUE(reference.ok()) << reference.error();
    ASSERT_EQ(reference->samples.size(), kFrames);
    EXPECT_EQ(mono->samples, reference->samples);
    ASSERT_EQ(stereo->frames, kFrames);
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(stereo->samples[i], static_cast<float>(samples[i]) / 32767.0f) << "sample " << i;
    }
  } else {
    // Gapless trimming is off: encoder delay and padding stay in, so nothing of
    // the source is lost and at most a few codec frames are added.
    const size_t n = mono->samples.size();
    EXPECT_GE(n, kFrames - 2048);
    EXPECT_LE(n, kFrames + 4096);
    if (cell.granule) {
      EXPECT_EQ(n % cell.granule, 0u) << n;
      EXPECT_GT(n, kFrames);
    }
    EXPECT_NEAR(test::tone_frequency(mono->samples, kRate), 1000.0, 10.0);
    // Left louder than right, as in the source.
    double left = 0, right = 0;
    for (size_t i = 0; i < stereo->frames; ++i) {
      left += std::fabs(stereo->samples[2 * i]);
      right += std::fabs(stereo->samples[2 * i + 1]);
    }
    EXPECT_NEAR(right / left, 0.3 / 0.8, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatMatrix,
    ::testing::Values(Cell{"mp3", "a.mp3", {"-c:a", "libmp3lame"}, false, 1152},
                      Cell{"flac", "a.flac", {"-c:a", "flac"}, true, 0},
                      Cell{"adts_aac", "a.aac", {"-c:a", "aac", "-f", "adts"}, false, 1024},
                      Cell{"aac_in_mp4", "a.m4a", {"-c:a", "aac"}, false, 1024},
                      Cell{"mp3_in_mp4", "a.mp4", {"-c:a", "libmp3lame"}, false, 1152},
                      Cell{"mp3_in_mkv", "a.mkv", {"-c:a", "libmp3lame"}, false, 1152},
                      Cell{"aac_in_mkv", "a.mkv", {"-c:a", "aac"}, false, 1024},
                      Cell{"flac_in_mkv", "a.mkv", {"-c:a", "flac"}, true, 0},
                      Cell{"vorbis_in_mkv", "a.mkv", {"-c:a", "libvorbis"}, false, 0},
                      Cell{"pcm_in_mkv", "a.mkv", {"-c:a", "pcm_s16le"}, true, 0},
                      Cell{"vorbis_in_ogg", "a.ogg", {"-c:a", "libvorbis"}, false, 0},
                      Cell{"flac_in_ogg", "a.ogg", {"-c:a", "flac"}, true, 0},
                      Cell{"pcm_in_wav", "a.wav", {"-c:a", "pcm_s16le"}, true, 0},
                      Cell{"adpcm_ms_in_wav", "a.wav", {"-c:a", "adpcm_ms"}, false, 0},
                      Cell{"adpcm_ima_in_wav", "a.wav", {"-c:a", "adpcm_ima_wav"}, false, 0}),
    [](const auto& info) { return info.param.name; });

// 24-bit sources arrive left-justified in 32 bits and take the 24-bit scaling.
TEST(Decode, TwentyFourBitSources) {
  TempDir dir;
  std::vector<int32_t> values = {821529, 4872340, -8388608, 8388607};
  for (size_t i = 0; values.size() < kRate + 100; ++i) {
    values.push_back(static_cast<int32_t>(std::lround(std::sin(i * 0.05) * 4000000)));
  }
  const auto wav = dir / "s24.wav";
  test::write_wav_s24(wav, 1, kRate, values);
  const auto flac = dir / "s24.flac";
  ASSERT_TRUE(run_ffmpeg({"-i", wav.string(), "-c:a", "flac", flac.string()}));
  for (const auto& path : {wav, flac}) {
    SCOPED_TRACE(path.filename().string());
    auto mono = decode_to_mono_pcm(path, 120);
    ASSERT_TRUE(mono.ok()) << mono.error();
    EXPECT_EQ(mono->channels, 1u);
    ASSERT_EQ(mono->samples.size(), values.size());
    EXPECT_EQ(mono->samples[0], 3209);
    EXPECT_EQ(mono->samples[1], 19032);
    EXPECT_EQ(mono->samples[2], -32767);
    EXPECT_EQ(mono->samples[3], 32767);
    auto stereo = decode_to_stereo(path);
    ASSERT_TRUE(stereo.ok()) << stereo.error();
    ASSERT_EQ(stereo->frames, values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const float v = static_cast<float>(values[i]) / 8388607.0f;
      ASSERT_EQ(stereo->samples[2 * i], v) << i;  // a mono source plays on both sides
      ASSERT_EQ(stereo->samples[2 * i + 1], v) << i;
    }
  }
}

struct ErrorCase {
  std::string name;
  std::function<std::filesystem::path(const TempDir&)> make;
  std::string mono;    // expected text; a trailing '*' matches any rest
  std::string stereo;  // empty: the deck decoder succeeds
  uint64_t max_seconds = 120;
};

bool text_matches(const std::string& actual, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    return actual.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
  }
  return actual == expected;
}

std::filesystem::path short_wav(const TempDir& dir, size_t frames, const std::string& name) {
  const auto p = dir / name;
  test::write_wav_s16(p, 2, kRate, test::sine_s16(frames, kRate, 440, {0.5, 0.5}));
  return p;
}

TEST(Decode, ErrorTexts) {
  const std::vector<ErrorCase> cases = {
      {"missing path", [](const TempDir& d) { return d / "missing.mp3"; },
       "open: No such file or directory", "open: No such file or directory"},
      {"a directory",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "folder.mp3");
         return d / "folder.mp3";
       },
       "open: Is a directory", "open: Is a directory"},
      {"a fifo",
       [](const TempDir& d) {
         const auto p = d / "pipe.wav";
         ::mkfifo(p.c_str(), 0600);
         return p;
       },
       "open: not a regular file", "open: not a regular file"},
      {"an empty file",
       [](const TempDir& d) {
         std::ofstream(d / "empty.mp3").flush();
         return d / "empty.mp3";
       },
       "probe: *", "probe: *"},
      {"text named .flac",
       [](const TempDir& d) {
         std::ofstream(d / "notes.flac") << "these are not audio samples\n";
         return d / "notes.flac";
       },
       "probe: *", "probe: *"},
      {"video only",
       [](const TempDir& d) {
         const auto p = d / "video.mkv";
         run_ffmpeg({"-f", "lavfi", "-i", "testsrc=d=0.2:s=32x32", "-c:v", "mpeg4", p.string()});
         return p;
       },
       "no audio track", "no audio track"},
      {"unknown codec",
       [](const TempDir& d) {
         const auto p = d / "odd.wav";
         test::write_wav(p, 0x7A7A, 2, kRate, 16, std::vector<uint8_t>(4 * kRate, 0));
         return p;
       },
       "codec: Decoder not found", "codec: Decoder not found"},
      {"half a second", [](const TempDir& d) { return short_wav(d, 22050, "half.wav"); },
       "only 22050 frames decoded (need >= 44100)", ""},
      {"no samples", [](const TempDir& d) { return short_wav(d, 0, "none.wav"); },
       "only 0 frames decoded (need >= 44100)", "no audio decoded"},
      {"zero seconds asked", [](const TempDir& d) { return short_wav(d, 2 * kRate, "two.wav"); },
       "only 0 frames decoded (need >= 44100)", "", 0},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = c.make(dir);
    auto mono = decode_to_mono_pcm(path, c.max_seconds);
    ASSERT_FALSE(mono.ok());
    EXPECT_TRUE(text_matches(mono.error(), c.mono)) << mono.error();
    auto stereo = decode_to_stereo(path);
    if (c.stereo.empty()) {
      EXPECT_TRUE(stereo.ok()) << stereo.error();
    } else {
      ASSERT_FALSE(stereo.ok());
      EXPECT_TRUE(text_matches(stereo.error(), c.stereo)) << stereo.error();
    }
  }
}

// A header's rate and length are claims: buffers are sized from what the file
// holds, so a crafted header decodes what is there instead of exhausting memory.
TEST(Decode, HeadersThatClaimTooMuch) {
  struct Case {
    std::string name;
    bool rf64;
    uint32_t rate;
    uint64_t claimed_bytes;
  };
  constexpr size_t kHeld = 100'000;  // 400 KB of samples
  const Case cases[] = {
      {"rf64 at 2^31-1 Hz claiming 10^12 bytes", true, 2147483647u, 1'000'000'000'000ull},
      {"768 kHz claiming 4 GiB", false, 768000u, 0xFFFFFFFFull},
      {"rf64 at 768 kHz claiming 10^12 bytes", true, 768000u, 1'000'000'000'000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "lying.wav";
    test::write_lying_wav(path, c.rf64, c.rate, c.claimed_bytes, kHeld);
    auto stereo = decode_to_stereo(path);
    ASSERT_TRUE(stereo.ok()) << stereo.error();
    EXPECT_EQ(stereo->frames, kHeld);
    EXPECT_EQ(stereo->sample_rate, c.rate);
    EXPECT_LE(stereo->samples.capacity(), 2 * (std::filesystem::file_size(path) / 4 + 4096));
    // So are the parts a deck load splits it into.
    auto plan = plan_deck_decode(path);
    ASSERT_TRUE(plan.ok()) << plan.error();
    const uint64_t half = plan->estimated_frames / 2;
    for (const auto& [first, end] : {std::pair{uint64_t{0}, half}, std::pair{half, kToStreamEnd}}) {
      auto part = decode_deck_segment(path, first, end);
      ASSERT_TRUE(part.ok()) << part.error();
      EXPECT_LE(part->samples.capacity(), 2 * (std::filesystem::file_size(path) / 4 + 4096));
    }
    auto mono = decode_to_mono_pcm(path, 120);
    ASSERT_FALSE(mono.ok());
    EXPECT_EQ(mono.error(), "only 100000 frames decoded (need >= " + std::to_string(c.rate) + ")");
  }
}

// Zero-filled tails make demuxers crawl through them byte by byte (minutes for
// a GiB); the decoders stop a few MiB into input that yields no audio, with
// the same samples as without the tail. The tails are sparse: no disk is used.
TEST(Decode, ZeroTailsEndTheStream) {
  TempDir dir;
  const auto wav = short_wav(dir, 16384, "real.wav");  // 64 KiB of samples
  const auto mp3 = dir / "real.mp3";
  ASSERT_TRUE(run_ffmpeg(
      {"-i", short_wav(dir, 2 * kRate, "two.wav").string(), "-c:a", "libmp3lame", mp3.string()}));
  for (const auto& path : {wav, mp3}) {
    SCOPED_TRACE(path.filename().string());
    const auto tailed = dir / ("tailed-" + path.filename().string());
    std::filesystem::copy_file(path, tailed);
    std::filesystem::resize_file(tailed, std::filesystem::file_size(path) + (1ull << 30));
    auto stereo = decode_to_stereo(path);
    ASSERT_TRUE(stereo.ok()) << stereo.error();
    auto tailed_stereo = decode_to_stereo(tailed);
    ASSERT_TRUE(tailed_stereo.ok()) << tailed_stereo.error();
    EXPECT_EQ(tailed_stereo->samples, stereo->samples);
    auto mono = decode_to_mono_pcm(path, 1);
    auto tailed_mono = decode_to_mono_pcm(tailed, 1);
    ASSERT_EQ(mono.ok(), tailed_mono.ok());
    if (mono.ok()) {
      EXPECT_EQ(tailed_mono->samples, mono->samples);
    } else {
      EXPECT_EQ(tailed_mono.error(), mono.error());
    }
  }
  // Nothing but zeros after a header: no audio at all is a failure.
  const auto empty = dir / "zeros.mp3";
  { std::ofstream(empty, std::ios::binary) << std::string("ID3\x04\0\0\0\0\0\0", 10); }
  std::filesystem::resize_file(empty, 1ull << 30);
  auto none = decode_to_stereo(empty);
  EXPECT_FALSE(none.ok());
}

TEST(Decode, MonoStopsAtMaxSeconds) {
  TempDir dir;
  const auto path = short_wav(dir, 2 * kRate + 500, "two.wav");
  auto mono = decode_to_mono_pcm(path, 1);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->samples.size(), kRate);
  EXPECT_EQ(mono->channels, 2u);
  auto whole = decode_to_mono_pcm(path, 120);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->samples.size(), 2 * kRate + 500);
  EXPECT_TRUE(std::equal(mono->samples.begin(), mono->samples.end(), whole->samples.begin()));
}

// At 1 Hz an hour is 3600 frames, so the deck decoder's limit is cheap to reach.
TEST(Decode, DeckDecoderStopsAfterAnHour) {
  TempDir dir;
  const auto path = dir / "slow.wav";
  test::write_wav_s16(path, 1, 1, std::vector<int16_t>(6000, 1000));
  auto stereo = decode_to_stereo(path);
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  // The limit is tested before each packet: the packet that crosses it is kept.
  EXPECT_GE(stereo->frames, 3600u);
  EXPECT_LT(stereo->frames, 6000u);
  EXPECT_EQ(stereo->sample_rate, 1u);
  auto mono = decode_to_mono_pcm(path, 3600);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->samples.size(), 3600u);  // the mono decoder cuts the block exactly
}

TEST(Decode, ChannelsOfTheSource) {
  TempDir dir;
  // Six channels: channel c holds 1000 * (c + 1).
  std::vector<int16_t> six;
  for (size_t i = 0; i < kRate; ++i) {
    for (int c = 0; c < 6; ++c) six.push_back(static_cast<int16_t>(1000 * (c + 1)));
  }
  const auto path = dir / "six.wav";
  test::write_wav_s16(path, 6, kRate, six);
  auto mono = decode_to_mono_pcm(path, 120);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->channels, 6u);
  EXPECT_EQ(mono->samples.front(), 3499);  // 3499.9998 in 32-bit floats, truncated
  auto stereo = decode_to_stereo(path);
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  EXPECT_EQ(stereo->samples[0], 1000.0f / 32767.0f);  // channels 0 and 1; the rest dropped
  EXPECT_EQ(stereo->samples[1], 2000.0f / 32767.0f);
}

// Cover art and second audio streams never reach the samples; the default audio
// stream does, even when a video stream comes first.
TEST(Decode, TakesTheDefaultAudioStream) {
  TempDir dir;
  const auto path = dir / "multi.mkv";
  ASSERT_TRUE(run_ffmpeg({"-f",   "lavfi",     "-i",         "testsrc=d=1.5:s=32x32:r=5",
                          "-f",   "lavfi",     "-i",         "sine=f=1000:r=44100:d=1.5",
                          "-f",   "lavfi",     "-i",         "sine=f=3000:r=44100:d=1.5",
                          "-map", "0",         "-map",       "1",
                          "-map", "2",         "-c:v",       "mpeg4",
                          "-c:a", "pcm_s16le", path.string()}));
  auto mono = decode_to_mono_pcm(path, 120);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->channels, 1u);
  EXPECT_EQ(mono->samples.size(), kFrames);
  EXPECT_NEAR(test::tone_frequency(mono->samples, kRate), 1000.0, 10.0);
  auto stereo = decode_to_stereo(path);
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  EXPECT_EQ(stereo->frames, kFrames);

  const auto art = dir / "art.mp3";
  const auto cover = dir / "cover.png";
  ASSERT_TRUE(
      run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", cover.string()}));
  const auto wav = short_wav(dir, kFrames, "tone.wav");
  ASSERT_TRUE(
      run_ffmpeg({"-i", cover.string(), "-i", wav.string(), "-map", "0", "-map", "1", "-c:v", "png",
                  "-disposition:v", "attached_pic", "-c:a", "libmp3lame", art.string()}));
  auto with_art = decode_to_mono_pcm(art, 120);
  ASSERT_TRUE(with_art.ok()) << with_art.error();
  EXPECT_NEAR(test::tone_frequency(with_art->samples, kRate), 440.0, 5.0);
}

// Some libVorbis 1.3.1 files repeat their three header packets at the start of
// the first page of audio. FFmpeg's Ogg reader refuses such a file whole; the
// reference decoder plays it, with the channels in the order FFmpeg gives the
// same packets written without the repeat.
TEST(Decode, OggVorbisWithRepeatedHeaders) {
  TempDir dir;
  for (uint16_t channels = 1; channels <= 8; ++channels) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    // Each channel its own level, so a channel out of place shows.
    std::vector<double> levels;
    for (uint16_t c = 0; c < channels; ++c) levels.push_back(0.85 - 0.1 * c);
    const auto samples = test::sine_s16(kFrames, kRate, 1000, levels);
    const auto clean = dir / ("clean" + std::to_string(channels) + ".ogg");
    const auto repeated = dir / ("repeated" + std::to_string(channels) + ".ogg");
    test::write_ogg_vorbis(clean, channels, kRate, samples, false);
    test::write_ogg_vorbis(repeated, channels, kRate, samples, true);
    ASSERT_TRUE(test::run_program({"ffprobe", "-v", "quiet", clean.string()}));
    ASSERT_FALSE(test::run_program({"ffprobe", "-v", "quiet", repeated.string()}));

    auto ffmpeg_mono = decode_to_mono_pcm(clean, 120);
    ASSERT_TRUE(ffmpeg_mono.ok()) << ffmpeg_mono.error();
    auto mono = decode_to_mono_pcm(repeated, 120);
    ASSERT_TRUE(mono.ok()) << mono.error();
    EXPECT_EQ(mono->channels, channels);
    EXPECT_EQ(mono->sample_rate, kRate);
    // The stream ends at its last granule position: the source's frames.
    EXPECT_EQ(mono->samples.size(), kFrames);
    ASSERT_GE(ffmpeg_mono->samples.size(), kFrames);
    int worst = 0;
    for (size_t i = 0; i < kFrames; ++i)
      worst = std::max(worst, std::abs(mono->samples[i] - ffmpeg_mono->samples[i]));
    EXPECT_LE(worst, 2);

    auto ffmpeg_stereo = decode_to_stereo(clean);
    ASSERT_TRUE(ffmpeg_stereo.ok()) << ffmpeg_stereo.error();
    auto stereo = decode_to_stereo(repeated);
    ASSERT_TRUE(stereo.ok()) << stereo.error();
    EXPECT_EQ(stereo->sample_rate, kRate);
    ASSERT_EQ(stereo->frames, kFrames);
    float furthest = 0;
    for (size_t i = 0; i < 2 * kFrames; ++i)
      furthest = std::max(furthest, std::fabs(stereo->samples[i] - ffmpeg_stereo->samples[i]));
    EXPECT_LT(furthest, 1e-4f);

    // A zero-filled tail past the bound on input without audio changes nothing.
    const auto tailed = dir / ("tailed" + std::to_string(channels) + ".ogg");
    std::filesystem::copy_file(repeated, tailed);
    std::filesystem::resize_file(tailed, std::filesystem::file_size(repeated) + (6u << 20));
    auto tailed_stereo = decode_to_stereo(tailed);
    ASSERT_TRUE(tailed_stereo.ok()) << tailed_stereo.error();
    EXPECT_EQ(tailed_stereo->samples, stereo->samples);
  }
}

// The extension is only a hint: without one, or with one that is not UTF-8, the
// content is still recognised.
TEST(Decode, ProbesWithoutAUsableExtension) {
  TempDir dir;
  const auto wav = short_wav(dir, kRate, "tone.wav");
  const auto flac = dir / "tone.flac";
  ASSERT_TRUE(run_ffmpeg({"-i", wav.string(), "-c:a", "flac", flac.string()}));
  for (const auto& name : {std::string("plain"), std::string("odd.\xff\xfe")}) {
    const auto path = dir / name;
    std::filesystem::copy_file(flac, path);
    auto mono = decode_to_mono_pcm(path, 120);
    ASSERT_TRUE(mono.ok()) << mono.error();
    EXPECT_EQ(mono->samples.size(), kRate);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace vesko
