// minisign signatures, checked with libsodium: the signature's key id against the
// trusted key, the Ed25519 signature over the data (the prehashed "ED" form over
// BLAKE2b-512, or the legacy "Ed" form over the data itself), and the global
// signature over the signature and its trusted comment.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vesko::update {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// `encoded` is the base64 text of a minisign public-key file: its comment line
// and its key line. Error: "the update key is not a minisign public key: {why}".
Result<MinisignKey> parse_public_key(std::string_view encoded);

// A .minisig file, read but not yet checked against any data.
struct MinisignSignature {
  bool prehashed = true;  // "ED": over BLAKE2b-512 of the data; "Ed": over the data
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// `encoded` is the base64 text of a .minisig file. Error: "the update signature is
// malformed: {why}".
Result<MinisignSignature> parse_signature(std::string_view encoded);

// What can be checked without the data: the key id, and the global signature that
// binds the trusted comment to the signature. Errors: "the update was signed with
// another key (key id {id}, expected {id})", "the update signature's trusted
// comment does not match its global signature".
Result<void> verify_signature_header(const MinisignKey& key, const MinisignSignature& sig);

// The data's side, for the prehashed form: `hash` is BLAKE2b-512 of the data.
// Error: "the update package does not match its signature".
Result<void> verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                              const std::array<uint8_t, 64>& hash);
// The same for the legacy form, over the data itself.
Result<void> verify_legacy(const MinisignKey& key, const MinisignSignature& sig,
                           std::string_view data);

// All of the above over `data` held in memory.
Result<void> verify_minisign(const MinisignKey& key, std::string_view encoded_signature,
                             std::string_view data);

// The value of the field `name` in a trusted comment written as minisign -t takes
// it: fields "name:value" separated by spaces or tabs. None when the field is
// absent or given more than once (an ambiguous comment binds nothing).
std::optional<std::string> trusted_field(std::string_view comment, std::string_view name);

// BLAKE2b-512 over data that arrives in pieces, as the prehashed form needs it.
class PackageHash {
 public:
  PackageHash();
  void update(std::string_view bytes);
  std::array<uint8_t, 64> final();

 private:
  crypto_generichash_state state_;
};

// The key id as minisign prints it: sixteen upper-case hex digits.
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace vesko::update
