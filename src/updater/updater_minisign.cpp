/*
 * Checks a package's bytes against a minisign signature and public key that arrive as Base64 text.
 * Decoding has two layers: the outer Base64 gives the lines of a small text file, and the Base64
 * on a line gives a fixed binary layout. parse_minisign_public_key produces the key that
 * verify_minisign takes; there the data signature is checked first and the trusted comment second,
 * and success needs both.
 */
#include "updater/updater_minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "runtime/crypto.hpp"

namespace virel::updater {

namespace {

constexpr std::size_t kMaxSignatureFile = 4096;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A final newline adds no empty line, so a one-line key file counts as one line with or without
// it. The views point into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// libsodium must be initialised before use, and sodium_init returns 1 when that has already
// happened, so 0 and above count as ready. The static keeps the first answer, a failure included.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::string> decode_text(std::string_view base64, std::size_t limit, const char* what) {
  base64 = trim(base64);
  // The limit applies to the encoded text, so oversized input is refused before any decoding.
  if (base64.size() > limit) return fail(std::string(what) + " is too long");
  auto bytes = crypto::base64_decode(base64);
  if (!bytes) return fail(std::string(what) + " is not valid base64");
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_key_file) {
  if (trim(base64_key_file).empty()) return fail("the update public key is missing");
  auto text = decode_text(base64_key_file, kMaxSignatureFile, "the update public key");
  if (!text) return fail(text.error());
  std::string_view key_line;
  auto lines = lines_of(*text);
  if (lines.size() >= 2 && lines[0].rfind("untrusted comment:", 0) == 0) key_line = trim(lines[1]);
  else if (lines.size() == 1) key_line = trim(lines[0]);
  else return fail("the update public key is not a minisign public key");
  auto raw = crypto::base64_decode(key_line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
  // and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the update public key is not a minisign public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view base64_signature_file,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("signature check unavailable");
  auto text = decode_text(base64_signature_file, kMaxSignatureFile * 2, "the signature");
  if (!text) return fail(text.error());
  auto lines = lines_of(*text);
  // untrusted comment, signature, trusted comment, global signature.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0)
    return fail("the signature is not a minisign signature");
  auto sig = crypto::base64_decode(trim(lines[1]));
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return fail("the signature is not a minisign signature");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("the signature uses an unsupported algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail("the signature was made with another key");
  const std::uint8_t* signature = sig->data() + 10;
  int rc;
  if (prehashed) {
    // crypto_generichash_BYTES_MAX is 64, which gives the 512-bit hash the prehashed form signs;
    // another length would make valid signatures fail.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail("the signature does not match the package");
  // Not trimmed, unlike the Base64 lines, because the global signature covers the comment's exact
  // bytes.
  const std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  auto global = crypto::base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return fail("the trusted comment signature is malformed");
  // The global signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this one signature.
  std::vector<std::uint8_t> signed_part(signature, signature + 64);
  signed_part.insert(signed_part.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return fail("the trusted comment signature does not match");
  return std::string(trusted);
}

}  // namespace virel::updater
