/*
 * Walks UTF-8 text one sequence at a time. scan() judges the bytes at one position and gives a
 * length of at least 1, so the loops in is_valid() and lossy() advance even over malformed input.
 * next_code_point() decodes only what scan() accepts, while cut() looks just at continuation bits
 * and so needs valid text.
 */
#include "runtime/utf8.hpp"

#include <cstdint>

namespace virel::utf8 {

// The caller must keep i below s.size(), as the first byte is read unchecked.
Scan scan(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    std::uint8_t b = byte(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is scanned again as a possible start: E2 41 yields
    // one U+FFFD, then "A".
    if (b < l || b > h) return {k, false};
  }
  return {need + 1, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Scan s = scan(text, i);
    if (!s.complete) return false;
    i += s.length;
  }
  return true;
}

bool next_code_point(std::string_view text, std::size_t& pos, char32_t& cp) {
  if (pos >= text.size()) return false;
  Scan s = scan(text, pos);
  if (!s.complete) return false;
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[pos + k]); };
  // Indexed by sequence length. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = byte(0) & kLeadMask[s.length];
  for (std::size_t k = 1; k < s.length; ++k) value = (value << 6) | (byte(k) & 0x3F);
  cp = value;
  pos += s.length;
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Scan s = scan(bytes, i);
    if (s.complete) out.append(bytes.substr(i, s.length));
    else out += "\xEF\xBF\xBD";
    i += s.length;
  }
  return out;
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace virel::utf8
