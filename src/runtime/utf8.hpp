// UTF-8 checks shared by every reader of outside text (environment values, server bodies,
// settings files): validation, lossy decoding with U+FFFD, and cutting at character boundaries.
// Well-formed means the Unicode definition: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace virel::utf8 {

// At `at`: the length of the well-formed sequence there (`complete` true), or the length of the
// longest prefix of a well-formed sequence that is broken off there, at least 1 (`complete`
// false). One U+FFFD stands for such a prefix (the "maximal subpart" rule).
struct Scan {
  std::size_t length;
  bool complete;
};
Scan scan(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);

// Decodes one code point at `pos` and advances it; on malformed input returns false and leaves
// `pos` unchanged.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& cp);

// Every malformed part replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary (for text
// that is already valid).
std::string_view cut(std::string_view text, std::size_t max_bytes);

}  // namespace virel::utf8
