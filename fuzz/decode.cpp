// Arbitrary bytes as an audio file, under each name ending the scan meets: the
// first byte picks the extension, which is the decoder's probe hint. Both
// decoders run on it, the analysers' mono one and the decks' stereo one.
#include "decode/decode.hpp"

#include <array>
#include <cmath>
#include <fstream>

#include "decode/audio_source.hpp"
#include "fuzz_support.hpp"

using namespace vesko;

namespace {

constexpr std::array<const char*, 6> kExtensions = {".mp3", ".flac", ".m4a",
                                                    ".wav", ".aiff", ".ogg"};

// A header may claim far more audio than a file of this size can hold; the
// decks' decoder then sizes its buffer from the claim. Those inputs are left
// out here (they belong to the decoder's own header tests) so the fuzzer keeps
// exploring instead of stopping on the same allocation.
bool claims_more_than_it_holds(const std::filesystem::path& path, size_t size) {
  auto opened = AudioSource::open(path);
  if (!opened.ok()) return false;
  const uint64_t frames = (*opened)->estimated_frames();
  // Stereo float per frame; even one bit per frame is denser than any codec.
  return frames > 8 * static_cast<uint64_t>(size) + (1u << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = fuzz::make_scratch_dir();
  if (size < 1) return 0;
  const std::filesystem::path path = dir / (std::string("input") + kExtensions[data[0] % 6]);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    if (!out) fuzz::fault("cannot write the input file");
  }
  if (claims_more_than_it_holds(path, size)) return 0;

  auto mono = decode_to_mono_pcm(path, 120);
  if (mono.ok()) {
    if (mono->sample_rate == 0) fuzz::fault("mono decode", "sample rate of zero");
    if (mono->samples.size() < mono->sample_rate) fuzz::fault("mono decode", "less than a second");
  }
  auto stereo = decode_to_stereo(path);
  if (stereo.ok()) {
    if (stereo->sample_rate == 0) fuzz::fault("stereo decode", "sample rate of zero");
    if (stereo->samples.size() != 2 * stereo->frames || stereo->frames == 0)
      fuzz::fault("stereo decode", "frame count does not match the samples");
    for (float s : stereo->samples)
      if (!std::isfinite(s)) fuzz::fault("stereo decode", "a sample that is not finite");
  }
  std::filesystem::remove(path);
  return 0;
}
