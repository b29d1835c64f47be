/*
 * Turns base64 minisign texts into plain structs and checks signatures with libsodium. The two
 * parsers settle lengths and layout, so the verify functions can rely on whole arrays. A check
 * goes header first (key id, then trusted comment), then the data in the form `prehashed` selects.
 * verify_minisign walks that path for data in memory; a caller that gets data in pieces feeds a
 * PackageHash and hands its result to verify_prehashed. What trusted_field reads is bound to the
 * key once verify_signature_header has accepted the comment.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vesko::update {

namespace {

// 42 bytes: the key id starts at offset 2 and the public key at offset 10, the offsets
// parse_public_key copies from.
constexpr size_t kKeyBytes = 2 + 8 + 32;  // "Ed", key id, public key
constexpr size_t kSigBytes = 2 + 8 + 64;  // algorithm, key id, signature

// The function-local static runs sodium_init once even when threads arrive together, so each entry
// point can call this at no real cost.
void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Three bytes per four characters, plus three for an incomplete last group. A 42-byte key is 56
  // characters, which gives 56 / 4 * 3 + 3 = 45 bytes of room; resize then cuts the text to the
  // decoded length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // No characters are ignored and no end pointer is passed, so a space, a line break or anything
  // else after the base64 makes the whole text fail.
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
    // Without a "\n" left, `nl` is npos and substr takes the rest. The lines are views into
    // `text`, so the decoded file must outlive them; both parsers keep it in a local.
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

// Walks from the last byte to the first: the bytes 34 12 followed by six zeros give
// "0000000000001234".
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
  // Base64 occurs twice: around the whole file here, and again in the key line inside it.
  auto file = from_base64(encoded);
  if (!file) return fail("not base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) {
    return fail("expected a comment line and a key line");
  }
  auto raw = from_base64(lines[1]);
  // The length is compared before the copies below, which read up to byte 42 without a check of
  // their own.
  if (!raw || raw->size() != kKeyBytes || !starts_with(*raw, "Ed")) {
    return fail("the key line is not an Ed25519 key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view encoded) {
  init_sodium();
  auto file = from_base64(encoded);
  if (!file) return malformed("not base64");
  auto lines = lines_of(*file);
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature. The
  // untrusted comment is only recognised by its prefix; no signature covers its text.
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
  // The two names differ only in case, "ED" for the prehashed form and "Ed" for the legacy one, so
  // the comparison must stay case-sensitive.
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "ED" && alg != "Ed") return malformed("unknown signature algorithm");

  MinisignSignature out;
  out.prehashed = alg == "ED";
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept byte for byte after the prefix, because the global signature is computed over exactly
  // this text.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<void> verify_signature_header(const MinisignKey& key, const MinisignSignature& sig) {
  init_sodium();
  // The id is a label and proves nothing by itself; comparing it first gives a clearer error than
  // a failed signature would.
  if (sig.key_id != key.key_id) {
    return Err("the update was signed with another key (key id " + key_id_text(sig.key_id) +
               ", expected " + key_id_text(key.key_id) + ")");
  }
  // The signed message is the 64 signature bytes followed directly by the comment, so neither can
  // be swapped for one from another release.
  std::string signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes(signed_comment),
                                  signed_comment.size(), key.public_key.data()) != 0) {
    return Err("the update signature's trusted comment does not match its global signature");
  }
  return ok();
}

Result<void> verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                              const std::array<uint8_t, 64>& hash) {
  init_sodium();
  // The form is checked too: to Ed25519 a hash is just a 64-byte message, so a legacy signature
  // over a 64-byte file must not pass as one over a hash.
  if (!sig.prehashed || crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                                    key.public_key.data()) != 0) {
    return Err("the update package does not match its signature");
  }
  return ok();
}

Result<void> verify_legacy(const MinisignKey& key, const MinisignSignature& sig,
                           std::string_view data) {
  init_sodium();
  if (sig.prehashed || crypto_sign_verify_detached(sig.signature.data(), bytes(data), data.size(),
                                                   key.public_key.data()) != 0) {
    return Err("the update package does not match its signature");
  }
  return ok();
}

Result<void> verify_minisign(const MinisignKey& key, std::string_view encoded_signature,
                             std::string_view data) {
  // The header is checked before any data is hashed, so a wrong key is reported as such and not as
  // a mismatch of the package.
  auto sig = parse_signature(encoded_signature);
  if (!sig.ok()) return std::move(sig).take_error();
  VESKO_TRY(verify_signature_header(key, sig.value()));
  if (!sig.value().prehashed) return verify_legacy(key, sig.value(), data);
  PackageHash hash;
  hash.update(data);
  return verify_prehashed(key, sig.value(), hash.final());
}

std::optional<std::string> trusted_field(std::string_view comment, std::string_view name) {
  std::optional<std::string> found;
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view field = comment.substr(i, end - i);
    // The colon must follow the name at once: for "version", the field "version:1.2.3" gives
    // "1.2.3", while "versions:2" does not match. "version:" gives an empty value, not none.
    if (field.size() > name.size() && starts_with(field, name) && field[name.size()] == ':') {
      if (found) return std::nullopt;
      found = std::string(field.substr(name.size() + 1));
    }
    i = end;
  }
  return found;
}

PackageHash::PackageHash() {
  init_sodium();
  // No key, and 64 bytes of output. BLAKE2b mixes the output length into its start state, so this
  // length must equal the one final() asks for.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHash::update(std::string_view data) {
  crypto_generichash_update(&state_, bytes(data), data.size());
}

// Ends the hash: one object serves one package, and no update may follow.
std::array<uint8_t, 64> PackageHash::final() {
  std::array<uint8_t, 64> out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

}  // namespace vesko::update
