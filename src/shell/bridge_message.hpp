// Text that crosses the bridge between the pages and the program, in both directions.
//
// In: a page's message (and a second launch's hand-over) is outside text. Its size and the
// nesting depth of its arrays and objects are checked on the raw text, before anything is parsed
// into a tree, so that a message of a few hundred kilobytes of brackets cannot exhaust the stack
// of the thread that copies, walks or frees the tree.
// Out: answers and events are serialised lossily: a byte that is not valid UTF-8 (a path quoted
// in an error text, say) becomes U+FFFD instead of failing inside a main-loop callback.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "shell/reply.hpp"

namespace virel::shell {

inline constexpr std::size_t kMaxBridgeMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxBridgeNesting = 128;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not count);
// stops counting once `limit` is passed and returns limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Parses one JSON document after the size and nesting checks. Errors are valid UTF-8:
// "message too large (N bytes, at most M)", "nested deeper than 128 levels", or the parser's
// detail.
Result<Json> parse_bridge_json(std::string_view text, std::size_t max_bytes = kMaxBridgeMessageBytes);

// Compact JSON text with every invalid UTF-8 sequence replaced by U+FFFD; never throws.
std::string bridge_text(const Json& value);

}  // namespace virel::shell
