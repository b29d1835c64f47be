// Small audio files made at test time: our own WAV writer, Ogg Vorbis written
// with libvorbis, and Debian's ffmpeg command-line tool for every other format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesko::test {

inline constexpr uint16_t kWavPcm = 1;
inline constexpr uint16_t kWavFloat = 3;

// A canonical RIFF/WAVE file: `data` holds the interleaved sample bytes.
void write_wav(const std::filesystem::path& path, uint16_t format_tag, uint16_t channels,
               uint32_t sample_rate, uint16_t bits, const std::vector<uint8_t>& data);
void write_wav_s16(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate,
                   const std::vector<int16_t>& interleaved);
// A stereo 16-bit WAV whose header claims `rate` and a data chunk of
// `claimed_bytes`, followed by only `frames` frames of a 440 Hz tone; RF64
// (a ds64 chunk) gives the claim 64 bits.
void write_lying_wav(const std::filesystem::path& path, bool rf64, uint32_t rate,
                     uint64_t claimed_bytes, size_t frames);
// 24-bit PCM from values in -8388608..8388607.
void write_wav_s24(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate,
                   const std::vector<int32_t>& interleaved);

// An Ogg Vorbis file of the interleaved 16-bit frames, written with libvorbis
// and libogg. With `repeat_headers`, the three header packets come again at the
// start of the first page of audio, as in some libVorbis 1.3.1 files; the audio
// packets are the same either way.
void write_ogg_vorbis(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate,
                      const std::vector<int16_t>& interleaved, bool repeat_headers);

// `frames` frames of a sine of `freq` Hz on every channel, channel c scaled by
// amplitude[c] (of full scale), interleaved.
std::vector<int16_t> sine_s16(size_t frames, uint32_t sample_rate, double freq,
                              const std::vector<double>& amplitude);

// Runs the program with these arguments (no shell), its output discarded.
// True when it exits with status 0.
bool run_program(const std::vector<std::string>& argv);
// `ffmpeg -nostdin -hide_banner -loglevel error -y` followed by `args`.
bool run_ffmpeg(const std::vector<std::string>& args);

// Frequency of the dominant tone, from the sign changes of `samples` between
// the two fractions of its length.
double tone_frequency(const std::vector<int16_t>& samples, uint32_t sample_rate, double from = 0.25,
                      double to = 0.75);

}  // namespace vesko::test
