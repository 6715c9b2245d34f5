/*
 * Checks the shape of UUID text and builds version-4 ids by stamping fixed bits on 16 random
 * bytes.
 */
#include "runtime/uuid.hpp"

#include <cctype>

#include "runtime/crypto.hpp"

namespace virel::uuid {

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_slot ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

Result<std::string> new_v4() {
  auto bytes = crypto::random_bytes(16);
  if (!bytes) return fail("uuid: " + bytes.error());
  crypto::Bytes& b = *bytes;
  // Byte 6 gets the version and byte 8 the variant, so the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = crypto::hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace virel::uuid
