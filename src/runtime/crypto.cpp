/*
 * Wraps OpenSSL's hash, random generator and EVP cipher interface, and adds hand-written hex and
 * base64 codecs. Cipher, random and decoding failures come back as an error Result without partial
 * output. Sealing and opening share one length check and one layout, so a change to either must be
 * mirrored in the other. The base64 functions only choose alphabet and padding for one encoder and
 * one decoder. The sole state kept between calls is the switch that makes random_bytes fail.
 */
#include "runtime/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <limits>
#include <memory>

namespace virel::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) { return hex_lower(sha256(text)); }

namespace {
// Process-wide and atomic, so a test may flip it while other threads are asking for random bytes.
std::atomic<bool> g_random_failing{false};
}  // namespace

void fail_random_source_for_tests(bool failing) { g_random_failing.store(failing); }

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (g_random_failing.load()) return fail("random: generator failed");
  // RAND_bytes takes its length as an int, so a larger count must be refused before the cast below
  // could change it.
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("random: request too large");
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return fail("random: generator failed");
  return out;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL receives the key and nonce as bare pointers and reads as many bytes as the cipher
// expects, so both lengths must be checked before either pointer is handed over.
Status check_key_nonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (key.size() != kAesKeyBytes) return fail("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kGcmNonceBytes) return fail("aes-gcm: nonce must be 12 bytes");
  return {};
}
}  // namespace

// The caller must never use the same nonce twice with one key: GCM loses both secrecy and
// authenticity when that happens. Nothing here detects a repeat.
Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  if (auto ok = check_key_nonce(key, nonce); !ok) return fail(ok.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return fail("aes-gcm: out of memory");
  int len = 0;
  Bytes out(plaintext.size() + kGcmTagBytes);
  // The order matters: key and nonce first, then the associated data, then the plaintext. A null
  // output pointer is what marks the input as associated data, which is authenticated but not
  // written to the result.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return fail("aes-gcm: encrypt failed");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return fail("aes-gcm: encrypt failed");
  // The tag exists only once the final step has run. GCM does not pad, so the ciphertext is as
  // long as the plaintext and the tag starts right after it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out.data() + plaintext.size()) != 1)
    return fail("aes-gcm: tag failed");
  return out;
}

Result<Bytes> aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  if (auto ok = check_key_nonce(key, nonce); !ok) return fail(ok.error());
  if (sealed.size() < kGcmTagBytes) return fail("aes-gcm: ciphertext too short");
  // The tag is the last 16 bytes: a sealed input of 21 bytes has a body of 5.
  std::size_t body = sealed.size() - kGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return fail("aes-gcm: out of memory");
  Bytes out(body);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
    return fail("aes-gcm: decrypt failed");
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1)
    return fail("aes-gcm: decrypt failed");
  int tail = 0;
  // This is the step that compares the tag. Until it succeeds the decrypted bytes in out are
  // unauthenticated, so they must not be returned or used earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return fail("aes-gcm: authentication failed");
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become four 6-bit indexes: 77, 97, 110 give 0x4D616E, which splits into 19, 22,
    // 5, 46 and reads "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One leftover byte fills two characters, the second padded with four zero bits: 77 gives
    // indexes 19 and 16, "TQ", then "==" if padding is wanted.
    std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Reverses encode for the same alphabet, and accepts only text that encode could have produced.
Result<Bytes> decode(std::string_view text, const char* alphabet, bool padded) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  std::size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return fail("base64: bad length");
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    // One leftover character holds just 6 bits, too few for a byte.
    return fail("base64: bad length");
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return fail("base64: invalid character");
    // Older bits fall off the top of acc harmlessly, since at most 12 pending bits are ever
    // needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero so that each byte string has one spelling: "TQ==" decodes to 77,
  // while "TR==" leaves a 1 bit and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("base64: non-canonical padding bits");
  return out;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }
std::string base64_encode(std::string_view text) { return encode(as_bytes(text), kStd, true); }
Result<Bytes> base64_decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }
Result<Bytes> base64url_decode(std::string_view text) { return decode(text, kUrl, false); }

}  // namespace virel::crypto
