// ID-token claims, the AuthUser record and its JSON form, the identity records (cache, session
// transitions, re-authentication proof), token replies and the failure text shown to the user.
#include <gtest/gtest.h>

#include <thread>

#include "auth/access_token.hpp"
#include "auth/http_text.hpp"
#include "auth/identity.hpp"
#include "auth_test_support.hpp"

namespace virel::auth {
namespace {

using nlohmann::json;
using testing::good_claims;
using testing::make_id_token;

const IdentityConfig kConfig{"https://id.example.test/realms/virel"};
constexpr std::uint64_t kNow = 1'800'000'000;

TEST(IdToken, ClaimsTable) {
  auto with = [](std::function<void(json&)> change) {
    json c = good_claims(kConfig.realm_url);
    change(c);
    return make_id_token(c);
  };
  struct Case {
    std::string name;
    std::string token;
    bool check_expiry;
    std::string error;  // empty: accepted
  } cases[] = {
      {"valid", with([](json&) {}), true, ""},
      {"no dot", "abcdef", false, "id_token: не JWT-формат"},
      {"two segments, any header", "garbage." + testing::b64url(good_claims(kConfig.realm_url).dump()), false, ""},
      {"padded payload", "h." + testing::b64url(R"({"a":1})") + "=.s", false, "id_token base64: invalid character"},
      {"not JSON", "h." + testing::b64url("not json") + ".s", false, "id_token JSON: "},
      {"payload not an object", "h." + testing::b64url("[1,2]") + ".s", false, "id_token iss mismatch"},
      {"wrong issuer", with([](json& c) { c["iss"] = kConfig.realm_url + "/"; }), false, "id_token iss mismatch"},
      {"aud array containing us", with([](json& c) { c["aud"] = {"account", "virel-assistant-desktop"}; }), false, ""},
      {"aud array without us", with([](json& c) { c["aud"] = {"account", "other"}; }), false, "id_token aud mismatch"},
      {"aud wrong string", with([](json& c) { c["aud"] = "other"; }), false, "id_token aud mismatch"},
      {"no azp", with([](json& c) { c.erase("azp"); }), false, "id_token azp mismatch"},
      {"wrong azp", with([](json& c) { c["azp"] = "other"; }), false, "id_token azp mismatch"},
      {"exp now", with([](json& c) { c["exp"] = kNow; }), true, "id_token expired"},
      {"exp one second later", with([](json& c) { c["exp"] = kNow + 1; }), true, ""},
      {"exp past without check", with([](json& c) { c["exp"] = 5; }), false, ""},
      {"exp missing", with([](json& c) { c.erase("exp"); }), true, "id_token expired"},
      {"exp fractional", with([](json& c) { c["exp"] = kNow + 10.5; }), true, "id_token expired"},
      {"exp negative", with([](json& c) { c["exp"] = -1; }), true, "id_token expired"},
      {"email_verified as text", with([](json& c) { c["email_verified"] = "true"; }), false, "id_token claims incomplete"},
      {"sub missing", with([](json& c) { c.erase("sub"); }), false, "id_token claims incomplete"},
      {"sub a number", with([](json& c) { c["sub"] = 7; }), false, "id_token claims incomplete"},
  };
  for (const auto& c : cases) {
    auto user = decode_id_token(c.token, c.check_expiry, kConfig, kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(user) << c.name << ": " << (user ? "" : user.error());
    } else {
      ASSERT_FALSE(user) << c.name;
      EXPECT_TRUE(user.error().starts_with(c.error)) << c.name << ": " << user.error();
    }
  }
}

TEST(IdToken, MinimalClaimsGiveUserWithNullOptionals) {
  auto user = decode_id_token(make_id_token(good_claims(kConfig.realm_url, "abc")), true, kConfig, kNow);
  ASSERT_TRUE(user);
  EXPECT_EQ(auth_user_json(*user),
            R"({"sub":"abc","name":null,"email":null,"email_verified":null,"preferred_username":null,"picture":null})");
}

TEST(AuthUserRecord, TypesAndJsonForm) {
  auto full = read_auth_user(json{{"sub", "s"}, {"name", "Анна"}, {"email", "a@b.c"}, {"email_verified", false},
                                  {"preferred_username", "anna"}, {"picture", "https://p/x.png"}, {"other", 1}});
  ASSERT_TRUE(full);
  EXPECT_EQ(auth_user_json(*full),
            R"({"sub":"s","name":"Анна","email":"a@b.c","email_verified":false,"preferred_username":"anna","picture":"https://p/x.png"})");
  EXPECT_TRUE(read_auth_user(json{{"sub", "s"}, {"name", nullptr}}));
  EXPECT_FALSE(read_auth_user(json{{"sub", "s"}, {"name", 3}}));
  EXPECT_FALSE(read_auth_user(json{{"sub", "s"}, {"picture", json::array()}}));
  EXPECT_FALSE(read_auth_user(json{{"name", "x"}}));
  EXPECT_FALSE(read_auth_user(json::array()));
}

TEST(IdentityCacheRecord, MatchingByTokenAndAge) {
  IdentityCache cache;
  cache.replace({AuthUser{"u"}, "at-1", 1000});
  EXPECT_TRUE(cache.get_matching("at-1", 1599, 599));
  EXPECT_FALSE(cache.get_matching("at-1", 1600, 599));
  EXPECT_FALSE(cache.get_matching("at-2", 1000, 599));
  EXPECT_TRUE(cache.get_matching("at-1", 900, 599));  // obtained "in the future": age 0
  cache.clear();
  EXPECT_FALSE(cache.get());
}

TEST(SessionTransitionRecord, OverlappingChangesBalance) {
  SessionTransitions t;
  auto before = t.snapshot();
  t.begin();
  t.begin();
  EXPECT_EQ(t.snapshot().in_progress, 2u);
  t.end();
  t.end();
  t.end();  // never below zero
  auto after = t.snapshot();
  EXPECT_EQ(after.in_progress, 0u);
  EXPECT_EQ(after.generation, before.generation + 5);
}

TEST(ReauthProofRecord, AcceptedUpTo300Seconds) {
  ReauthProofSlot slot;
  slot.store({"id-1", 1000});
  auto ok = slot.take_fresh(1300);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id_token, "id-1");
  EXPECT_FALSE(slot.peek());  // taken out
  slot.store({"id-2", 1000});
  auto stale = slot.take_fresh(1301);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "fresh reauthentication required");
  EXPECT_FALSE(slot.peek());  // gone as well
  EXPECT_FALSE(slot.take_fresh(1000));
}

TEST(TokenReply, ReadRules) {
  auto r = read_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":100,"id_token":"i","x":1})", kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (TokenBundle{"a", "r", kNow + 100, "i"}));

  struct Case {
    std::string body;
    std::uint64_t expires_at;
    bool has_refresh;
    bool has_id;
  } cases[] = {
      {R"({"access_token":""})", kNow + 300, false, false},
      {R"({"access_token":"a","expires_in":0})", kNow, false, false},
      {R"({"access_token":"a","expires_in":-5})", kNow + 300, false, false},
      {R"({"access_token":"a","expires_in":1.5})", kNow + 300, false, false},
      {R"({"access_token":"a","expires_in":"60"})", kNow + 300, false, false},
      {R"({"access_token":"a","refresh_token":"","id_token":""})", kNow + 300, true, false},
      {R"({"access_token":"a","refresh_token":7,"id_token":7})", kNow + 300, false, false},
      {R"({"access_token":"a","expires_in":86400})", kNow + kMaxExpiresInSecs, false, false},
      {R"({"access_token":"a","expires_in":86401})", kNow + kMaxExpiresInSecs, false, false},
      {R"({"access_token":"a","expires_in":18446744073709551615})", kNow + kMaxExpiresInSecs, false, false},
      {R"({"access_token":"a","expires_in":9223372036854775807})", kNow + kMaxExpiresInSecs, false, false},
  };
  for (const auto& c : cases) {
    auto b = read_token_response(c.body, kNow);
    ASSERT_TRUE(b) << c.body;
    EXPECT_EQ(b->expires_at, c.expires_at) << c.body;
    EXPECT_EQ(b->refresh_token.has_value(), c.has_refresh) << c.body;
    EXPECT_EQ(b->id_token.has_value(), c.has_id) << c.body;
  }
  EXPECT_EQ(read_token_response(R"({"access_token":5})", kNow).error(), "missing access_token");
  EXPECT_EQ(read_token_response(R"([])", kNow).error(), "missing access_token");
  EXPECT_TRUE(read_token_response("<html>", kNow).error().starts_with("token JSON: "));
  // Near the end of time the sum saturates instead of wrapping into the past.
  auto late = read_token_response(R"({"access_token":"a","expires_in":100})", UINT64_MAX - 10);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->expires_at, UINT64_MAX);
}

TEST(TokenFailureText, TransientIsFixedAndLoggedSessionIsShown) {
  testing::LogCapture logs;
  EXPECT_EQ(token_failure_message({TokenErrorKind::session, "session expired (no refresh token)"}),
            "session expired (no refresh token)");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(token_failure_message({TokenErrorKind::transient, "refresh failed: refresh endpoint 503 Service Unavailable: x"}),
            "Сервер временно недоступен. Попробуйте ещё раз.");
  EXPECT_TRUE(logs.contains("WARN virel_assistant_lib::home_commands transient token failure (UI: сервер недоступен): "
                            "refresh failed: refresh endpoint 503 Service Unavailable: x"));
}

TEST(Freshness, SixtySecondMargin) {
  TokenBundle b{"a", std::nullopt, kNow + 60, std::nullopt};
  EXPECT_FALSE(bundle_is_fresh(b, kNow));
  b.expires_at = kNow + 61;
  EXPECT_TRUE(bundle_is_fresh(b, kNow));
}

// A token whose reply claimed an endless lifetime is never fresh for ever: the reply is clamped,
// and a bundle stored with such an expiry is refreshed.
TEST(Freshness, HostileLifetimesAreRefreshed) {
  struct Case {
    const char* name;
    std::uint64_t expires_at;
    std::uint64_t now;
    bool fresh;
  };
  const Case cases[] = {
      {"the longest believed lifetime", kNow + kMaxExpiresInSecs, kNow, true},
      {"one second longer", kNow + kMaxExpiresInSecs + 1, kNow, false},
      {"stored as the end of time", UINT64_MAX, kNow, false},
      {"the margin does not wrap near the end of time", UINT64_MAX, UINT64_MAX - 10, false},
      {"already past", kNow - 1, kNow, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bundle_is_fresh(TokenBundle{"a", std::nullopt, c.expires_at, std::nullopt}, c.now), c.fresh) << c.name;
  auto clamped = read_token_response(R"({"access_token":"a","expires_in":18446744073709551615})", kNow);
  ASSERT_TRUE(clamped);
  EXPECT_TRUE(bundle_is_fresh(*clamped, kNow));
  EXPECT_FALSE(bundle_is_fresh(*clamped, kNow + kMaxExpiresInSecs - kRefreshMarginSecs));
}

}  // namespace
}  // namespace virel::auth

namespace virel::auth {
namespace {

TEST(ReplyText, LossyUtf8CapsReasonsAndFormEncoding) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"ж€😀", "ж€😀"},
      {"a\xC3", "a" + r},                    // cut at the end
      {"\xE2\x82" "A", r + "A"},             // truncated three-byte sequence: one replacement
      {"\xFF\xFE", r + r},                   // bytes that never start a sequence
      {"\xED\xA0\x80", r + r + r},           // an encoded surrogate is not valid
      {"\xC0\xAF", r + r},                   // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;

  std::string long_body;
  for (int i = 0; i < 600; ++i) long_body += "ю";
  std::string quoted = quote_body(long_body);
  EXPECT_EQ(utf8_length(quoted), kQuotedBodyLimit + 1);  // 500 characters and "…"
  EXPECT_TRUE(quoted.ends_with("…"));
  EXPECT_EQ(quote_body("short"), "short");

  EXPECT_EQ(status_with_reason(400), "400 Bad Request");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(form_encode({{"a b", "x/y:z+~"}, {"k", "ж"}}), "a+b=x%2Fy%3Az%2B~&k=%D0%B6");
}

// An identity server's error text may echo what the request carried; the quote that reaches
// error texts and logs masks it.
TEST(HttpText, ErrorBodiesQuoteNoSecret) {
  struct Case {
    const char* name;
    std::string body;
    std::string quoted;
  };
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlMTIz";
  const Case cases[] = {
      {"the refresh token echoed", R"({"error":"invalid_grant","error_description":"token rt-short-secret revoked"})",
       R"({"error":"invalid_grant","error_description":"token [redacted] revoked"})"},
      {"twice, and the access token", "rt-short-secret/at-secret rt-short-secret", "[redacted]/[redacted] [redacted]"},
      {"a JWT nobody named", "bad token " + jwt + ".", "bad token [redacted]"},
      {"an opaque token nobody named", "code 8f3Kq9xVbP2mZ7wLc4Tn6RyH1sD5 rejected", "code [redacted] rejected"},
      {"words, numbers and short ids pass", R"({"error":"invalid_client_credentials_for_this_realm","code":12345678901234567890123,"id":"ab12"})",
       R"({"error":"invalid_client_credentials_for_this_realm","code":12345678901234567890123,"id":"ab12"})"},
      {"a secret in invalid UTF-8 surroundings", "\xff rt-short-secret", "\xEF\xBF\xBD [redacted]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_error_body(c.body, {"rt-short-secret", "at-secret", ""}), c.quoted) << c.name;
  // Masking comes before the cut: a secret past the cut is not half shown.
  const std::string long_body = std::string(kQuotedBodyLimit - 5, ' ') + "rt-short-secret";
  EXPECT_EQ(quote_error_body(long_body, {"rt-short-secret"}).find("rt-sh"), std::string::npos);
}

}  // namespace
}  // namespace virel::auth
