/*
 * Wraps the shared UTF-8 routines for the settings readers and builds trimming and JSON type
 * messages on top. The functions keep no state, and trimming returns a view into the caller's
 * text, which therefore has to outlive it.
 */
#include "settings/text_util.hpp"

#include "runtime/utf8.hpp"

namespace virel::settings::detail {

bool next_code_point(std::string_view text, std::size_t& pos, char32_t& cp) {
  return utf8::next_code_point(text, pos, cp);
}

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  // Leading: walk forward over white space.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    char32_t cp = 0;
    // A malformed byte ends the leading white space, so it is kept as text.
    if (!next_code_point(text, pos, cp) || !is_unicode_whitespace(cp)) break;
    start = pos;
  }
  // Trailing: remember where the last non-white character ends.
  std::size_t end = start;
  std::size_t pos = start;
  // Scans forward because code points vary in length. Two spaces, "a b" and one space give start 2
  // and end 5. Text of white space alone gives an empty view.
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t before = pos;
    if (!next_code_point(text, pos, cp)) {
      // The failed decode leaves pos where it was, so without this one-byte step the loop would
      // not end.
      pos = before + 1;
      end = pos;
      continue;
    }
    if (!is_unicode_whitespace(cp)) end = pos;
  }
  return text.substr(start, end - start);
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) { return utf8::cut(text, max_bytes); }

std::string describe_json_value(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::Json::value_t::string:
      return "string " + value.dump();
    // Containers are named by kind only, which keeps the message short however large they are.
    case json::Json::value_t::array:
      return "sequence";
    case json::Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json::Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace virel::settings::detail
