/*
 * Turns a run of 16-bit samples into a printable identity by feeding a 27-byte header and then the
 * samples through one OpenSSL SHA-256 context. Both go in with a fixed byte order, so equal input
 * gives the same string on little- and big-endian machines.
 */
#include "decode/fingerprint.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

namespace vesko {

namespace {

void put_u32_le(unsigned char* p, uint32_t v) {
  // Shifting instead of copying memory fixes the order on any machine: 44100 is 0xAC44 and is
  // stored as 44 AC 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string pcm_fingerprint(std::span<const int16_t> samples, uint32_t sample_rate,
                            uint64_t channels) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // These fail only when memory runs out.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  static constexpr char kPrefix[] = "vesko-studio-pcm-v1";
  unsigned char header[sizeof kPrefix - 1 + 8];
  std::copy(kPrefix, kPrefix + sizeof kPrefix - 1, header);
  // The prefix is 19 bytes without its terminator, so the rate fills bytes 19 to 22 and the
  // channel count 23 to 26; a prefix of another length would need both offsets moved.
  put_u32_le(header + 19, sample_rate);
  put_u32_le(header + 23, static_cast<uint32_t>(channels));
  EVP_DigestUpdate(ctx.get(), header, sizeof header);

  if constexpr (std::endian::native == std::endian::little) {
    EVP_DigestUpdate(ctx.get(), samples.data(), samples.size_bytes());
  } else {
    unsigned char block[4096];
    size_t used = 0;
    for (int16_t s : samples) {
      const auto u = static_cast<uint16_t>(s);
      block[used++] = static_cast<unsigned char>(u & 0xFF);
      block[used++] = static_cast<unsigned char>(u >> 8);
      // Each sample adds two bytes and the block size is even, so the count lands exactly on 4096
      // after 2048 samples.
      if (used == sizeof block) {
        EVP_DigestUpdate(ctx.get(), block, used);
        used = 0;
      }
    }
    EVP_DigestUpdate(ctx.get(), block, used);
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw std::bad_alloc();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "pcm1:";
  out.reserve(5 + 2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace vesko
