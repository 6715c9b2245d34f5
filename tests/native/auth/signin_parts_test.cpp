// The pure pieces of the browser sign-in: query encoding and parsing, the redirect checks, HTML
// escaping, locale choice, PKCE (RFC 7636 appendix B) and the two browser URLs.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "auth/signin_parts.hpp"

namespace virel::auth {
namespace {

TEST(SigninParts, EncodeQueryComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"http://127.0.0.1:5555/callback", "http%3a%2f%2f127.0.0.1%3a5555%2fcallback"},
      {"openid offline_access", "openid+offline_access"},
      {"pt-BR", "pt-BR"},
      {"&=+%?#", "%26%3d%2b%25%3f%23"},
      {"я", "%d1%8f"},
      {std::string("\x00\xff", 2), "%00%ff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query_component(c.in), c.out) << c.in;
}

TEST(SigninParts, ParseRedirectQuery) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    Map expected;
  } cases[] = {
      {"code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
      {"code=first&code=second", {{"code", "second"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"e=access+denied&d=%E2%80%94", {{"e", "access denied"}, {"d", "—"}}},
      {"k%20ey=v%2Bx", {{"k ey", "v+x"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"lossy=%ff", {{"lossy", "\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_redirect_query(c.query), c.expected) << c.query;
}

TEST(SigninParts, CheckRedirectOrigin) {
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:5555/callback?code=a&state=b", true},
      {"http://127.0.0.1:5555/callback", true},
      {"HTTP://127.0.0.1:5555/callback?x", true},
      {"http://localhost:5555/callback?code=a", false},
      {"http://127.0.0.1:5556/callback?code=a", false},
      {"http://127.0.0.1/callback?code=a", false},
      {"http://127.0.0.1:5555/callback/?code=a", false},
      {"http://127.0.0.1:5555/Callback", false},
      {"http://127.0.0.1:5555/callback?code=a#frag", false},
      {"http://127.0.0.1:5555/callback#", false},
      {"https://127.0.0.1:5555/callback", false},
      {"http://user@127.0.0.1:5555/callback", false},
      {"http://:pw@127.0.0.1:5555/callback", false},
      {"http://evil.test@127.0.0.1:5555/callback", false},
      {"http://127.0.0.1:5555@evil.test/callback", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_redirect_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    auto checked = check_redirect_origin(*parsed, 5555);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error(), "redirect origin does not match the armed loopback callback");
    }
  }
  for (std::string bad : {"/callback?code=a", "http:///callback", "http://127.0.0.1:99999/callback",
                          "http://127.0.0.1:5x/callback", "ht tp://127.0.0.1:5555/callback"})
    EXPECT_FALSE(parse_redirect_url(bad)) << bad;
}

TEST(SigninParts, EscapeHtmlReplacesAmpersandFirst) {
  EXPECT_EQ(escape_html(R"(<a href="x">'&amp;'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(escape_html("«Вирел»"), "«Вирел»");
}

TEST(SigninParts, SigninLocale) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {{"pt-BR", "pt-BR"}, {"ru", "ru"}, {"ko", "ko"}, {"pt", "en"},    {"EN", "en"},
               {"pt-br", "en"},    {"", "en"},   {std::nullopt, "en"},          {"de ", "en"}};
  for (const auto& c : cases) EXPECT_EQ(signin_locale(c.in), c.out) << c.in.value_or("(none)");
}

TEST(SigninParts, PkceChallengeMatchesRfc7636AppendixB) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SigninParts, VerifierIsUniformOverTheAlphabetAndStateHas43Characters) {
  // A source that returns every byte value in turn: bytes 198..255 must be skipped, so each
  // character appears exactly three times per 198 accepted bytes.
  std::uint8_t next = 0;
  RandomSource counting = [&](std::size_t n) -> Result<crypto::Bytes> {
    crypto::Bytes b(n);
    for (auto& x : b) x = next++;
    return b;
  };
  std::map<char, int> seen;
  for (int i = 0; i < 33; ++i) {  // 33 * 96 = 3168 = 16 * 198
    auto v = make_code_verifier(counting);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 96u);
    for (char c : *v) {
      ASSERT_NE(kVerifierAlphabet.find(c), std::string_view::npos);
      ++seen[c];
    }
  }
  ASSERT_EQ(seen.size(), 66u);
  for (auto [c, n] : seen) EXPECT_EQ(n, 48) << c;

  auto real = make_code_verifier(system_random());
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 96u);
  auto state = make_state(system_random());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 43u);
  EXPECT_EQ(code_challenge(*real).size(), 43u);
  RandomSource broken = [](std::size_t) -> Result<crypto::Bytes> { return fail("no entropy"); };
  EXPECT_FALSE(make_code_verifier(broken));
  EXPECT_FALSE(make_state(broken));
}

TEST(SigninParts, BrowserUrls) {
  EXPECT_EQ(login_browser_url("https://svc.test/login", redirect_uri_for(5555), "ST", "CH", "pt-BR"),
            "https://svc.test/login?desktop=1&redirect_uri=http%3a%2f%2f127.0.0.1%3a5555%2fcallback&state=ST"
            "&code_challenge=CH&code_challenge_method=S256&ui_locale=pt-BR");
  EXPECT_EQ(reauth_browser_url("https://id.test/realms/r/protocol/openid-connect", redirect_uri_for(80), "ST", "CH", "en"),
            "https://id.test/realms/r/protocol/openid-connect/auth?client_id=virel-assistant-desktop"
            "&redirect_uri=http%3a%2f%2f127.0.0.1%3a80%2fcallback&response_type=code&scope=openid+offline_access"
            "&state=ST&code_challenge=CH&code_challenge_method=S256&max_age=0&prompt=login&ui_locales=en");
}

TEST(SigninParts, SuccessPageFillsAndEscapesItsPlaceholders) {
  std::string page = success_page("pt-BR", "T<itle>", "H&\"", "R'");
  EXPECT_NE(page.find(R"(<html lang="pt-BR">)"), std::string::npos);
  EXPECT_NE(page.find("<title>T&lt;itle&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>H&amp;&quot;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>R&#39;</p>"), std::string::npos);
  EXPECT_EQ(page.find("__"), std::string::npos);
  EXPECT_NE(page.find("M5 13l4 4L19 7"), std::string::npos);
  EXPECT_NE(page.find("window.close()"), std::string::npos);
}

TEST(SigninParts, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace virel::auth
