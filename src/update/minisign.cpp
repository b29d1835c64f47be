#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vesko::update {

namespace {

constexpr size_t kKeyBytes = 2 + 8 + 32;  // "Ed", key id, public key
constexpr size_t kSigBytes = 2 + 8 + 64;  // algorithm, key id, signature

void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines without their "\n" or "\r\n"; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Err malformed(const std::string& why) {
  return Err("the update signature is malformed: " + why);
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = id.size(); i-- > 0;) {  // minisign prints the little-endian id as a number
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

Result<MinisignKey> parse_public_key(std::string_view encoded) {
  init_sodium();
  auto fail = [](const char* why) {
    return Err(std::string("the update key is not a minisign public key: ") + why);
  };
  auto file = from_base64(encoded);
  if (!file) return fail("not base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) {
    return fail("expected a comment line and a key line");
  }
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != kKeyBytes || !starts_with(*raw, "Ed")) {
    return fail("the key line is not an Ed25519 key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<void> verify_minisign(const MinisignKey& key, std::string_view encoded_signature,
                             std::string_view data) {
  init_sodium();
  auto file = from_base64(encoded_signature);
  if (!file) return malformed("not base64");
  auto lines = lines_of(*file);
  if (lines.size() != 4) return malformed("expected four lines");
  if (!starts_with(lines[0], "untrusted comment:")) return malformed("no untrusted comment");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!starts_with(lines[2], kTrusted)) return malformed("no trusted comment");
  auto sig = from_base64(lines[1]);
  if (!sig || sig->size() != kSigBytes) return malformed("the signature line is not a signature");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return malformed("the global signature line is not a signature");
  }
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "ED" && alg != "Ed") return malformed("unknown signature algorithm");

  std::array<uint8_t, 8> id;
  std::memcpy(id.data(), sig->data() + 2, 8);
  if (id != key.key_id) {
    return Err("the update was signed with another key (key id " + key_id_text(id) + ", expected " +
               key_id_text(key.key_id) + ")");
  }

  std::string_view signature = std::string_view(*sig).substr(10);
  int verified;
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
    verified =
        crypto_sign_verify_detached(bytes(signature), hash, sizeof hash, key.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(bytes(signature), bytes(data), data.size(),
                                           key.public_key.data());
  }
  if (verified != 0) return Err("the update package does not match its signature");

  std::string signed_comment(signature);
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.public_key.data()) != 0) {
    return Err("the update signature's trusted comment does not match its global signature");
  }
  return ok();
}

}  // namespace vesko::update
