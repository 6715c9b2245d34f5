/*
 * Incoming text passes a size check, then a linear bracket scan, and only then the parser;
 * outgoing values pass a depth check before the recursive dump. Failures come back as error
 * results or fallback text.
 */
#include "shell/bridge_message.hpp"

#include "runtime/utf8.hpp"

namespace virel::shell {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose its brackets to the count.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return limit + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Bracket kinds are not matched, as the parser rejects mismatches; the guard above keeps a
      // stray closer from wrapping the unsigned depth.
      --depth;
    }
  }
  return deepest;
}

Result<Json> parse_bridge_json(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes)
    return fail("message too large (" + std::to_string(text.size()) + " bytes, at most " + std::to_string(max_bytes) +
                ")");
  if (json_nesting_depth(text, kMaxBridgeNesting) > kMaxBridgeNesting)
    return fail("nested deeper than " + std::to_string(kMaxBridgeNesting) + " levels");
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    // The parser's text quotes the bytes it stopped at: keep it for the diagnosis, made valid.
    return fail(utf8::lossy(e.what()));
  }
}

std::string bridge_text(const Json& value) {
  // Checked before the dump because the catch below cannot recover from a stack overflow.
  if (!json::within_depth(value, json::kMaxJsonTreeDepth)) return "null";
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";  // only on allocation failure
  }
}

std::string bridge_reply_text(bool ok, Json answer) {
  // The wrapper adds one level of its own.
  if (!json::within_depth(answer, json::kMaxJsonTreeDepth - 1)) {
    // Without this replacement, bridge_text would turn the whole reply into "null", and the page
    // would reject with just "no answer".
    ok = false;
    answer = "answer nested deeper than " + std::to_string(json::kMaxJsonTreeDepth - 1) + " levels";
  }
  return bridge_text(Json{{"ok", ok}, {"value", std::move(answer)}});
}

}  // namespace virel::shell
