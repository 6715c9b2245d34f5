// The shape check for a path that a page asks the program to forward to the service: it must be
// an origin-relative path the service sees exactly as written, so that the allow-list decision made
// on the text is the decision the service's router makes. Nothing is decoded or re-joined: the
// checked text is appended to the origin as it stands.
//
// Accepted: "/" then segments of RFC 3986 pchar (unreserved, "%" + two hex digits, sub-delims,
// ":" and "@"), optionally "?" and a query of pchar, "/" and "?". Refused as traversal: ".." or an
// encoded dot anywhere, "\" , an encoded "/" or "\" (%2F, %5C in any case), "." segments and "//".
// Refused as malformed: anything else outside that grammar (controls, space, "#", non-ASCII, a
// "%" without two hex digits, an empty segment, no leading "/").
#pragma once
#include <string_view>

namespace virel::api_path {

enum class Defect { none, traversal, malformed };

Defect check(std::string_view path);

// The path part: everything before the first "?".
std::string_view without_query(std::string_view path);

}  // namespace virel::api_path
