/*
 * Checks how a path is judged before it is forwarded: fit to send, malformed, or an attempt at
 * traversal. The main table runs check over whole paths with their queries, and a short test
 * covers the cut made by without_query. When a path has several defects, traversal is the one
 * reported.
 */
#include <gtest/gtest.h>

#include "runtime/api_path.hpp"

namespace {

using virel::api_path::Defect;

// The path is a std::string, so that it can hold a zero byte. The case with one gives its length
// of 17, as a plain literal would end at that byte.
struct PathCase {
  std::string path;
  Defect expected;
};

TEST(ApiPath, ShapesOfForwardedPaths) {
  // An encoded dot, slash or backslash counts as traversal in either letter case, and so do two
  // dots inside a name such as "a..b". Other encoded characters pass when two hex digits follow
  // the percent sign. In a query a plain slash is allowed, yet an encoded one is still refused.
  const std::vector<PathCase> cases = {
      {"/api/meetings", Defect::none},
      {"/api/meetings/3f2b/transcript/page?cursor=abc&limit=50", Defect::none},
      {"/api/meetings?q=a%20b", Defect::none},               // an encoded space in a query
      {"/api/meetings?next=/a/b?c", Defect::none},            // "/" and "?" inside the query
      {"/api/profiles/p-1~x:y@z!$&'()*+,;=", Defect::none},   // every pchar
      {"/api/meetings/a%41b", Defect::none},
      {"/api/meetings/a\r\nX-Injected: 1", Defect::malformed},
      {"/api/meetings/a b", Defect::malformed},
      {"/api/meetings/a#frag", Defect::malformed},
      {"/api/meetings?a=b#frag", Defect::malformed},
      {"/api/meetings/a\tb", Defect::malformed},
      {std::string("/api/meetings/a\0b", 17), Defect::malformed},
      {"/api/meetings/%zz", Defect::malformed},
      {"/api/meetings/%4", Defect::malformed},
      {"/api/meetings/%", Defect::malformed},
      {"/api/meetings/встреча", Defect::malformed},
      {"/api/meetings/a\x80", Defect::malformed},
      {"/api/meetings/", Defect::malformed},                  // empty last segment
      {"/api/meetings?a=b c", Defect::malformed},
      {"/api/meetings?a=\x7f", Defect::malformed},
      {"api/meetings", Defect::malformed},
      {"", Defect::malformed},
      {"/api/meetings/..", Defect::traversal},
      {"/api/meetings/a..b", Defect::traversal},
      {"/api/meetings/%2e%2E", Defect::traversal},
      {"/api/meetings/%2E", Defect::traversal},
      {"/api/meetings/a%2Fb", Defect::traversal},
      {"/api/meetings/a%2fb", Defect::traversal},
      {"/api/meetings/a%5cb", Defect::traversal},
      {"/api/meetings/a%5Cb", Defect::traversal},
      {"/api/meetings\\x", Defect::traversal},
      {"/api/meetings//x", Defect::traversal},
      {"//evil.example/api/meetings", Defect::traversal},
      {"/api/meetings/./x", Defect::traversal},
      {"/api/meetings/.", Defect::traversal},
      {"/api/meetings?x=%2F", Defect::traversal},             // encoded separators anywhere
      {"/api/meetings/a b/..", Defect::traversal},            // traversal wins over other defects
  };
  for (const auto& c : cases) EXPECT_EQ(virel::api_path::check(c.path), c.expected) << c.path;
}

TEST(ApiPath, QueryIsCutAtTheFirstQuestionMark) {
  EXPECT_EQ(virel::api_path::without_query("/a/b?c?d"), "/a/b");
  EXPECT_EQ(virel::api_path::without_query("/a/b"), "/a/b");
  // An empty query is accepted, unlike an empty last segment.
  EXPECT_EQ(virel::api_path::check("/a?"), Defect::none);
}

}  // namespace
