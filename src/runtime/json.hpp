// JSON helpers on nlohmann-json.
//
// Every parse here is bounded: outside text (a service's answer, a relay frame, a file another
// program may have written) is checked by a streaming pass before any tree is built, so that
// nesting cannot exhaust a stack later (serialising and copying a tree recurse once per level)
// and a body of a few megabytes cannot turn into a tree of a gigabyte (an empty object costs
// about 80 bytes of tree for its 3 bytes of text).
#pragma once
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace virel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in a document read from outside.
inline constexpr std::size_t kMaxJsonDepth = 128;
// Most values (scalars, arrays and objects; keys not counted) accepted in one document.
inline constexpr std::size_t kMaxJsonValues = 1'000'000;
// Deepest tree the program serialises or copies: documents read are at most kMaxJsonDepth deep,
// and the program wraps them in a few levels of its own.
inline constexpr std::size_t kMaxJsonTreeDepth = 4 * kMaxJsonDepth;

// Parses one JSON document and refuses what a lenient reader would let through: duplicate object
// keys and trailing text. Errors read "parse JSON: <detail>".
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Lenient parse (duplicates: last wins); errors read "parse JSON: <detail>".
Result<Json> parse(std::string_view text);
Result<OrderedJson> parse_ordered(std::string_view text);
// The same, for callers written against nlohmann's non-throwing parse: a discarded value on
// any failure.
Json parse_or_discarded(std::string_view text);

// Every parse above refuses, before building anything, a document nested deeper than
// kMaxJsonDepth ("parse JSON: nested deeper than 128 levels") or holding more than
// kMaxJsonValues values ("parse JSON: more than 1000000 values"). This runs only that check.
Status check_json_bounds(std::string_view text);

// True when `value` nests arrays and objects at most `limit` levels deep (a scalar is 0 deep).
// Walks the tree without recursion.
template <class J>
bool within_depth(const J& value, std::size_t limit) {
  std::vector<std::pair<const J*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return false;
    for (const auto& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

// A copy of `value`, or null when it nests deeper than kMaxJsonTreeDepth (copying recurses once
// per level).
template <class J>
J bounded_copy(const J& value) {
  return within_depth(value, kMaxJsonTreeDepth) ? value : J(nullptr);
}

}  // namespace virel::json
