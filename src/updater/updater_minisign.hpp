// Verification of update packages signed with minisign: the public key is the Base64 text of a
// minisign public-key file, the signature the Base64 text of a whole ".minisig" file. Both the
// prehashed form "ED" (Ed25519 over the BLAKE2b-512 hash of the data, minisign's default) and the
// legacy form "Ed" (Ed25519 over the data itself) are accepted. The key id in the signature must be
// the key's, and the trusted comment must carry its own valid signature, so neither can be swapped.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace virel::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From the Base64 of the key file (an untrusted comment line, then the key line), or from the key
// line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_key_file);

// Checks `data` against the Base64 of a ".minisig" file. On success returns the trusted comment.
Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view base64_signature_file,
                                    const MinisignPublicKey& key);

}  // namespace virel::updater
