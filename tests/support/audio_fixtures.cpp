/*
 * Makes audio files for tests and measures the pitch of samples. The WAV writers build the whole
 * file in memory, byte by byte in little-endian order, and then write it in one go; the Vorbis
 * writer instead sends pages to the file as the encoder yields them. Other formats go through an
 * external ffmpeg process. File writers throw when the stream has failed, while the process
 * runners return false.
 */
#include "support/audio_fixtures.hpp"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace vesko::test {

namespace {

// libvorbisenc 1.3.7 never frees one block of its set-up for six channels; a
// leak of the library's, not of the code under test.
void init_vorbis_encoder(vorbis_info& vi, uint16_t channels, uint32_t sample_rate) {
#ifdef __SANITIZE_ADDRESS__
  // The leak checker is off only around this call, so leaks elsewhere in the encoding are still
  // reported.
  __lsan_disable();
#endif
  const int r = vorbis_encode_init_vbr(&vi, channels, static_cast<long>(sample_rate), 0.4f);
#ifdef __SANITIZE_ADDRESS__
  __lsan_enable();
#endif
  if (r != 0) throw std::runtime_error("libvorbis refused the settings");
}

// Appends the low bytes of v, least significant first: 0x1234 in two bytes gives 34 12. Higher
// bytes are dropped, which is how a 24-bit sample leaves its int32: -2 becomes FE FF FF.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

void write_wav(const std::filesystem::path& path, uint16_t format_tag, uint16_t channels,
               uint32_t sample_rate, uint16_t bits, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  // Bytes per frame across all channels: 4 for 16-bit stereo.
  const uint16_t block_align = static_cast<uint16_t>(channels * (bits / 8));
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk and 8
  // for the data header make 36, plus the samples.
  put_le(out, static_cast<uint32_t>(36 + data.size()), 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(out, 16, 4);
  put_le(out, format_tag, 2);
  put_le(out, channels, 2);
  put_le(out, sample_rate, 4);
  put_le(out, sample_rate * block_align, 4);
  put_le(out, block_align, 2);
  put_le(out, bits, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_le(out, static_cast<uint32_t>(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_lying_wav(const std::filesystem::path& path, bool rf64, uint32_t rate,
                     uint64_t claimed_bytes, size_t frames) {
  std::vector<uint8_t> out;
  // Spells RF64 or RIFF letter by letter.
  out.insert(out.end(), {'R', rf64 ? uint8_t('F') : uint8_t('I'),
                         rf64 ? uint8_t('6') : uint8_t('F'), rf64 ? uint8_t('4') : uint8_t('F')});
  put_le(out, 0xFFFFFFFF, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  if (rf64) {
    out.insert(out.end(), {'d', 's', '6', '4'});
    // The ds64 body is three 64-bit fields and one 32-bit table length: 8 + 8 + 8 + 4 = 28 bytes.
    put_le(out, 28, 4);
    put_le(out, claimed_bytes + 36, 8);
    put_le(out, claimed_bytes, 8);
    // The count is in frames, and a frame of 16-bit stereo takes 4 bytes.
    put_le(out, claimed_bytes / 4, 8);
    put_le(out, 0, 4);
  }
  out.insert(out.end(), {'f', 'm', 't', ' '});
  put_le(out, 16, 4);
  put_le(out, kWavPcm, 2);
  put_le(out, 2, 2);
  put_le(out, rate, 4);
  put_le(out, static_cast<uint32_t>(rate * 4u), 4);
  put_le(out, 4, 2);
  put_le(out, 16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  // In RF64 all ones sends the reader to the ds64 size. Plain RIFF has only 32 bits, so a claim of
  // 5000000000 is written as 4294967295.
  put_le(out, rf64 ? 0xFFFFFFFFu : std::min<uint64_t>(claimed_bytes, 0xFFFFFFFFu), 4);
  for (int16_t v : sine_s16(frames, 44100, 440, {0.5, 0.5}))
    put_le(out, static_cast<uint16_t>(v), 2);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_wav_s16(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate,
                   const std::vector<int16_t>& interleaved) {
  std::vector<uint8_t> data;
  data.reserve(interleaved.size() * 2);
  for (int16_t s : interleaved) put_le(data, static_cast<uint16_t>(s), 2);
  write_wav(path, kWavPcm, channels, sample_rate, 16, data);
}

void write_wav_s24(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate,
                   const std::vector<int32_t>& interleaved) {
  std::vector<uint8_t> data;
  data.reserve(interleaved.size() * 3);
  for (int32_t s : interleaved) put_le(data, static_cast<uint32_t>(s), 3);
  write_wav(path, kWavPcm, channels, sample_rate, 24, data);
}

// Packets pass from the encoder into the Ogg stream, which gathers them into pages. The headers
// must go in first and be flushed, so that the audio starts on a fresh page.
void write_ogg_vorbis(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate,
                      const std::vector<int16_t>& interleaved, bool repeat_headers) {
  std::ofstream f(path, std::ios::binary);
  const auto write_page = [&](const ogg_page& page) {
    f.write(reinterpret_cast<const char*>(page.header), page.header_len);
    f.write(reinterpret_cast<const char*>(page.body), page.body_len);
  };
  vorbis_info vi;
  vorbis_info_init(&vi);
  init_vorbis_encoder(vi, channels, sample_rate);
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_comment_add_tag(&vc, "TITLE", "test");
  vorbis_dsp_state vd;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block vb;
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  // A fixed serial number, so it does not differ from run to run.
  ogg_stream_init(&os, 0x5645534b);
  ogg_packet headers[3];
  vorbis_analysis_headerout(&vd, &vc, &headers[0], &headers[1], &headers[2]);
  for (ogg_packet& h : headers) ogg_stream_packetin(&os, &h);
  ogg_page page;
  while (ogg_stream_flush(&os, &page) != 0) write_page(page);  // [id] [comment, setup]
  if (repeat_headers) {
    // Continues the numbering after the setup packet: headers 0, 1 and 2 come again as 3, 4 and 5.
    // The loop works on copies and clears the beginning-of-stream mark, which belongs only on the
    // first packet. No flush follows, so the repeats wait for the audio packets.
    ogg_int64_t number = headers[2].packetno;
    for (ogg_packet h : headers) {
      h.b_o_s = 0;
      h.packetno = ++number;
      ogg_stream_packetin(&os, &h);
    }
  }
  const size_t frames = interleaved.size() / channels;
  size_t done = 0;
  bool ended = false;
  while (!ended) {
    // 10000 frames go in as 4096, 4096, 1808 and finally 0, and it is the 0 that tells libvorbis
    // to finish its last blocks. An incomplete frame at the end of the input was already dropped
    // by the division above.
    const size_t n = std::min<size_t>(4096, frames - done);
    if (n > 0) {
      float** buf = vorbis_analysis_buffer(&vd, static_cast<int>(n));
      for (size_t i = 0; i < n; ++i)
        for (uint16_t c = 0; c < channels; ++c)
          buf[c][i] = static_cast<float>(interleaved[(done + i) * channels + c]) / 32768.0f;
      done += n;
    }
    vorbis_analysis_wrote(&vd, static_cast<int>(n));  // 0: the end
    // One batch of input can complete several blocks, or none yet, so the encoder is drained
    // before it gets more.
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&vd, &op) == 1) {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &page) != 0) write_page(page);
        if (op.e_o_s) ended = true;
      }
    }
    // Ends the loop even if no packet carried the end-of-stream mark; the flush below writes out
    // what is still waiting.
    if (n == 0) ended = true;
  }
  while (ogg_stream_flush(&os, &page) != 0) write_page(page);
  // The order matters: the block refers to the encoder state, and that refers to vi, so vi is
  // cleared last.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::vector<int16_t> sine_s16(size_t frames, uint32_t sample_rate, double freq,
                              const std::vector<double>& amplitude) {
  std::vector<int16_t> out;
  out.reserve(frames * amplitude.size());
  for (size_t i = 0; i < frames; ++i) {
    const double s = std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / sample_rate);
    // An amplitude of 0.5 peaks at 16384. Values must stay within -1 to 1, or the product no
    // longer fits int16.
    for (double a : amplitude) out.push_back(static_cast<int16_t>(std::lround(s * a * 32767)));
  }
  return out;
}

// Needs at least the program's name, which is looked up on PATH. The pointers in args borrow from
// argv, which outlives the spawn.
bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated; giving up would leave the
  // child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A program killed by a signal counts as failed, as does any other exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg",    "-nostdin", "-hide_banner",
                                   "-loglevel", "error",    "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// Expects a single channel. Sign changes are half a period apart: five changes at samples 100,
// 200, 300, 400 and 500 span two periods in 400 samples, which at 48000 Hz makes 240 Hz. The
// default window skips the first and last quarter.
double tone_frequency(const std::vector<int16_t>& samples, uint32_t sample_rate, double from,
                      double to) {
  const auto a = static_cast<size_t>(static_cast<double>(samples.size()) * from);
  const auto b = static_cast<size_t>(static_cast<double>(samples.size()) * to);
  size_t changes = 0;
  size_t first = 0, last = 0;
  int prev = 0;
  for (size_t i = a; i < b; ++i) {
    const int sign = samples[i] > 0 ? 1 : (samples[i] < 0 ? -1 : 0);
    // Zeros keep the previous sign, so 5, 0, -3 counts as one change and 5, 0, 3 as none.
    if (sign == 0) continue;
    if (prev != 0 && sign != prev) {
      if (changes == 0) first = i;
      last = i;
      ++changes;
    }
    prev = sign;
  }
  // With a single change, first equals last and the division below would be by zero.
  if (changes < 2) return 0;
  return static_cast<double>(changes - 1) / 2.0 / (static_cast<double>(last - first) / sample_rate);
}

}  // namespace vesko::test
