// UTF-8 validation, lossy decoding and cutting: the cases where a lenient decoder goes wrong.
#include <gtest/gtest.h>

#include <string>

#include "runtime/utf8.hpp"

namespace virel::utf8 {
namespace {

struct ValidityCase {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, ValidityTable) {
  const ValidityCase cases[] = {
      {"ascii", "hello", true},
      {"cyrillic", "настройки", true},
      {"four-byte emoji", "\xF0\x9F\x98\x80", true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"stray continuation", "a\x80", false},
      {"truncated at end", "ok\xD0", false},
      {"invalid lead", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << c.name;
}

TEST(Utf8, LossyReplacesEachMaximalBrokenPrefixOnce) {
  EXPECT_EQ(lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");           // one U+FFFD for a cut 3-byte sequence
  EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // overlong: each byte on its own
  EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate: three
  EXPECT_EQ(lossy("ёж"), "ёж");
}

TEST(Utf8, NextCodePointDecodesAndStopsOnMalformedInput) {
  std::string text = "я\xF0\x9F\x98\x80\x80";
  std::size_t pos = 0;
  char32_t cp = 0;
  ASSERT_TRUE(next_code_point(text, pos, cp));
  EXPECT_EQ(cp, U'я');
  ASSERT_TRUE(next_code_point(text, pos, cp));
  EXPECT_EQ(cp, char32_t{0x1F600});
  std::size_t before = pos;
  EXPECT_FALSE(next_code_point(text, pos, cp));
  EXPECT_EQ(pos, before);
}

TEST(Utf8, CutNeverSplitsACharacter) {
  EXPECT_EQ(cut("абв", 3), "а");  // 2-byte letters: 3 bytes hold one
  EXPECT_EQ(cut("абв", 4), "аб");
  EXPECT_EQ(cut("abc", 10), "abc");
  EXPECT_EQ(cut("\xF0\x9F\x98\x80", 3), "");
}

}  // namespace
}  // namespace virel::utf8
