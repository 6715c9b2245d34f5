// JSON helpers on nlohmann-json.
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace virel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON document and refuses what a lenient reader would let through: duplicate object
// keys and trailing text. Errors read "parse JSON: <detail>".
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Lenient parse (duplicates: last wins); errors read "parse JSON: <detail>".
Result<Json> parse(std::string_view text);

}  // namespace virel::json
