// minisign signatures, checked with libsodium: the signature's key id against the
// trusted key, the Ed25519 signature over the data (the prehashed "ED" form over
// BLAKE2b-512, or the legacy "Ed" form over the data itself), and the global
// signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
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

// `encoded_signature` is the base64 text of a .minisig file. Errors name what did
// not match: "the update signature is malformed: {why}", "the update was signed
// with another key (key id {id}, expected {id})", "the update package does not
// match its signature", "the update signature's trusted comment does not match its
// global signature".
Result<void> verify_minisign(const MinisignKey& key, std::string_view encoded_signature,
                             std::string_view data);

// The key id as minisign prints it: sixteen upper-case hex digits.
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace vesko::update
