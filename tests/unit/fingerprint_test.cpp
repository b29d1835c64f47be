// The audio fingerprint: known vectors, what changes it, and the digest of a
// real mono 16-bit file over exactly the bytes the scheme names.
#include "decode/fingerprint.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "decode/decode.hpp"
#include "support/audio_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

// EVP_Digest sets len to the digest's real size, 32 bytes for SHA-256, so the loop stops there and
// not at the larger EVP_MAX_MD_SIZE. Each byte gives its high half first: 0x1c becomes "1c".
std::string sha256_hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// A valid text is the 5-character prefix plus 64 hex digits, hence 69. Uppercase digits fail. The
// length is tested first, so the loop can start at index 5.
bool well_formed(const std::string& fp) {
  if (fp.size() != 69 || fp.rfind("pcm1:", 0) != 0) return false;
  for (size_t i = 5; i < fp.size(); ++i) {
    const char c = fp[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Fingerprint, Vectors) {
  struct Vector {
    std::vector<int16_t> samples;
    uint32_t rate;
    // 64 bits wide so that the third vector can pass 4294967298, whose low half is 2; in a 32-bit
    // field it would be the same case as the second vector.
    uint64_t channels;
    std::string expected;
  };
  const std::vector<Vector> vectors = {
      // "vesko-studio-pcm-v1" 44 AC 00 00 02 00 00 00 01 00 FE FF
      {{1, -2}, 44100, 2, "pcm1:1c67e446e4aa90ccb2703c72d2126889e7d29fc4ff97112db8b7aa096b0a92ec"},
      // The 27 header bytes alone.
      {{}, 44100, 2, "pcm1:2e0c7d436613c8cf17b7677cea48cd95fd18487548788d3cf0ba88a4bcad39cb"},
      // Only the low 32 bits of the channel count are hashed.
      {{},
       44100,
       (uint64_t{1} << 32) | 2,
       "pcm1:2e0c7d436613c8cf17b7677cea48cd95fd18487548788d3cf0ba88a4bcad39cb"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(pcm_fingerprint(v.samples, v.rate, v.channels), v.expected);
  }
}

TEST(Fingerprint, EveryInputCounts) {
  const std::vector<int16_t> base = {1, -2, 300, -32768, 32767};
  const std::string fp = pcm_fingerprint(base, 44100, 2);
  EXPECT_TRUE(well_formed(fp)) << fp;
  // The same values in another order, so a digest that ignored sample positions would be caught.
  // Each variant below differs from the base call in one respect: order, rate, channel count or
  // length.
  std::vector<int16_t> swapped = {-2, 1, 300, -32768, 32767};
  const std::vector<std::string> others = {
      pcm_fingerprint(swapped, 44100, 2),
      pcm_fingerprint(base, 48000, 2),
      pcm_fingerprint(base, 44100, 1),
      pcm_fingerprint(std::vector<int16_t>(base.begin(), base.end() - 1), 44100, 2),
  };
  for (const auto& o : others) {
    EXPECT_TRUE(well_formed(o)) << o;
    EXPECT_NE(o, fp);
  }
}

TEST(Fingerprint, MonoWavHashesItsSamplesAsStored) {
  test::ScratchDir dir;
  const uint32_t rate = 22050;
  // No -32768: a mono 16-bit file then decodes to its own samples.
  const auto samples = test::sine_s16(rate + 777, rate, 523.25, {0.9});
  const auto path = dir / "mono.wav";
  test::write_wav_s16(path, 1, rate, samples);
  auto decoded = decode_to_mono_pcm(path, 120);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // The expected message is built from the generated samples, so they must first be shown to equal
  // the decoded ones.
  EXPECT_EQ(decoded->samples, samples);

  std::vector<uint8_t> message = {'v', 'e', 's', 'k', 'o', '-', 's', 't', 'u', 'd',
                                  'i', 'o', '-', 'p', 'c', 'm', '-', 'v', '1'};
  // Rate, then channel count, each as four bytes with the lowest first: 22050 is 0x5622 and gives
  // 22 56 00 00, and 1 gives 01 00 00 00.
  for (uint32_t v : {rate, 1u}) {
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  for (int16_t s : samples) {
    // The cast to uint16_t makes the shift work on the plain bit pattern: -2 is 0xFFFE, pushed as
    // FE FF.
    message.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    message.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  // Rate and channel count come from the decoder here, so a wrong value in either breaks the match
  // too.
  EXPECT_EQ(pcm_fingerprint(decoded->samples, decoded->sample_rate, decoded->channels),
            "pcm1:" + sha256_hex(message));
}

}  // namespace
}  // namespace vesko
