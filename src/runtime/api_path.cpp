/*
 * Judges a path purely as text, without decoding or changing it. Substring searches for traversal
 * come first and cover the query too; then the path part is walked segment by segment, and last
 * the characters are matched against the allowed set. The segment and character passes only note a
 * malformed path in a flag, which is turned into the result at the end.
 */
#include "runtime/api_path.hpp"

#include <algorithm>
#include <cctype>

namespace virel::api_path {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_unreserved_or_sub_delim(char c) {
  // The cast matters because isalnum is undefined for a negative char; the 0x80 bound keeps out
  // letters that a locale adds beyond ASCII.
  if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                                 // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':  // sub-delims
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

bool contains_ci(std::string_view text, std::string_view needle) {
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

std::string_view without_query(std::string_view path) {
  auto q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

Defect check(std::string_view path) {
  // Traversal first: whatever else is wrong with such a path, this is what it is.
  if (path.find("..") != std::string_view::npos || contains_ci(path, "%2e")) return Defect::traversal;
  if (path.find('\\') != std::string_view::npos || contains_ci(path, "%2f") || contains_ci(path, "%5c"))
    return Defect::traversal;
  const std::string_view part = without_query(path);
  // Looks at the path part alone, so "/a?u=x//y" passes here.
  if (part.find("//") != std::string_view::npos) return Defect::traversal;
  if (part.empty() || part.front() != '/') return Defect::malformed;

  // Segments of the path part.
  bool malformed = false;
  // Starts behind the leading slash. "/" and "/a/" both end in an empty segment, so both come out
  // malformed.
  std::size_t start = 1;
  while (true) {
    std::size_t end = part.find('/', start);
    std::string_view segment = part.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == ".") return Defect::traversal;
    if (segment.empty()) malformed = true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // Every character of path and query.
  const bool has_query = part.size() < path.size();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // In "/a?b" part.size() is 2, the index of the "?", so the query's own characters start at
    // index 3.
    const bool in_query = has_query && i > part.size();
    if (c == '%') {
      // "/%4" has size 3 and its "%" at index 1: 1 + 2 reaches the size, so the escape is cut
      // short.
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) {
        malformed = true;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '/') continue;
    if (i == part.size()) continue;  // the "?" that starts the query
    if (in_query && c == '?') continue;
    if (!is_unreserved_or_sub_delim(c)) malformed = true;
  }
  return malformed ? Defect::malformed : Defect::none;
}

}  // namespace virel::api_path
