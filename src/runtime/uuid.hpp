// UUID text: the check applied to every meeting, profile and request id before it shapes a path
// or a URL, and fresh random (version 4) ids.
#pragma once
#include "runtime/result.hpp"
#include <string>
#include <string_view>

namespace virel::uuid {

// 8-4-4-4-12 hexadecimal digits (either case), nothing else.
bool is_uuid_text(std::string_view text);

// A new random version-4 UUID in lower-case text; fails when the random source does (never a
// fixed id: two "random" ids that are equal would merge records that must stay apart).
Result<std::string> new_v4();

}  // namespace virel::uuid
