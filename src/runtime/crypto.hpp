// Crypto helpers on OpenSSL: SHA-256, AES-256-GCM, random bytes and base64.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace virel::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view text);
std::string sha256_hex(std::string_view text);  // lower-case hex
std::string hex_lower(std::span<const std::uint8_t> data);

// Cryptographically strong random bytes; fails only when the system generator does. A failure is
// never papered over with a fixed value: callers refuse what they were about to do.
Result<Bytes> random_bytes(std::size_t count);

// Makes every later random_bytes call fail (true) or use the system generator again (false), so
// that tests can show what callers do when the generator breaks.
void fail_random_source_for_tests(bool failing);

inline constexpr std::size_t kAesKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Returns ciphertext followed by the 16-byte tag.
Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data);
// Takes ciphertext followed by the tag; fails when authentication fails.
Result<Bytes> aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associated_data);

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view text);
// Strict standard-alphabet decoding; padding required; whitespace refused.
Result<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet, no padding (PKCE, JWT segments).
std::string base64url_encode(std::span<const std::uint8_t> data);
Result<Bytes> base64url_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace virel::crypto
