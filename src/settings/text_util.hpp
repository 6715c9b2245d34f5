// Small UTF-8 and JSON-reader helpers shared by the settings readers: Unicode trimming, UTF-8
// checks and cutting at a character boundary, and the wording of JSON type errors.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace virel::settings::detail {

// Decodes one code point at `pos`; on malformed input returns false and leaves `pos` unchanged.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& cp);

bool is_valid_utf8(std::string_view text);
bool is_unicode_whitespace(char32_t cp);
// Removes leading and trailing Unicode white space (text assumed UTF-8; malformed bytes are kept).
std::string_view trim_unicode(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// "invalid type: <what the value is>, expected <expected>", as a JSON reader words it.
std::string describe_json_value(const json::Json& value);
std::string invalid_type(const json::Json& value, std::string_view expected);

}  // namespace virel::settings::detail
