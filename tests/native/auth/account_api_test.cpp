// The account API proxy, avatar and catalogue requests with a recording sender and a scripted
// token source: every allow-list row and placeholder edge, the order of the checks (no token
// request before a refusal), the contract headers, and the response reader.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/account_api.hpp"
#include "auth/backend.hpp"
#include "runtime/crypto.hpp"
#include "scoped_env.hpp"

namespace virel::auth {
namespace {

// Test double for the ports. The lambdas capture this, so a Recorder must outlive the ports made
// from it. They read token and answer at call time, so a test may set both after construction.
struct Recorder {
  int token_requests = 0;
  std::vector<http::Request> sent;
  TokenResult token = std::string("tok-1");
  Result<http::Response> answer = http::Response{200, "HTTP/1.1", {}, "{\"ok\":true}"};

  AccountApiPorts ports() {
    AccountApiPorts p;
    p.access_token = [this] {
      ++token_requests;
      return token;
    };
    p.send = [this](const http::Request& r) {
      // Keeps a copy, because the request arrives by reference and is inspected after the call has
      // returned.
      sent.push_back(r);
      return answer;
    };
    // There is no trailing slash, since the allow-listed paths start with one and the expected URL
    // is the plain join of the two.
    p.base = [] { return std::string("https://api.test"); };
    p.app_version = "1.2.3";
    return p;
  }
};

// Returns the first header whose name matches exactly, case included. An absent header gives
// nullopt, so one comparison with an optional checks both presence and value.
std::optional<std::string> header(const http::Request& r, std::string_view name) {
  for (auto& h : r.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(AccountApi, EveryAllowListRowWithItsHeaders) {
  // key marks the routes that accept an Idempotency-Key. billing expects the billing contract and
  // client version headers together, and renewal expects the renewal contract header.
  struct Row {
    std::string method, path;
    bool key, billing, renewal;
  };
  // A std::string, because the rows join it to literals, and adding a literal to a const char*
  // does not compile.
  const std::string u = kUuid;
  const Row rows[] = {
      {"GET", "/api/v1/users/me", false, false, false},
      {"PUT", "/api/v1/users/me", false, false, false},
      {"GET", "/api/v1/orgs/me", false, false, false},
      {"POST", "/api/v1/auth/send-verification", false, false, false},
      {"GET", "/api/v1/assistant/payments", false, false, false},
      {"GET", "/api/v1/assistant/payments/" + u, false, false, false},
      {"GET", "/api/v1/assistant/payments/cards", false, false, false},
      {"GET", "/api/v1/assistant/payments/catalog", false, false, false},
      {"GET", "/api/v1/assistant/payments/overview", false, false, false},
      {"GET", "/api/v1/assistant/payments/hourpack/offer", false, false, false},
      {"GET", "/api/v1/assistant/payments/coachpack/offer", false, false, false},
      {"GET", "/api/v1/assistant/payments/sbp/recurring/bindings/current", false, true, true},
      {"PUT", "/api/v1/assistant/payments/cards/primary", true, true, true},
      {"POST", "/api/v1/assistant/payments/cards/add", true, true, false},
      {"DELETE", "/api/v1/assistant/payments/cards/card_1", true, true, true},
      {"POST", "/api/v1/assistant/payments/quotes", false, true, false},
      {"POST", "/api/v1/assistant/payments/changes", true, true, false},
      {"POST", "/api/v1/assistant/payments/hourpack", true, true, false},
      {"POST", "/api/v1/assistant/payments/coachpack", true, true, false},
      {"POST", "/api/v1/assistant/payments/renewal-preview", false, true, true},
      {"POST", "/api/v1/assistant/payments/cancel-renewal", true, true, true},
      {"POST", "/api/v1/assistant/payments/enable-renewal", true, true, true},
      {"POST", "/api/v1/assistant/payments/sbp/recurring/bindings", true, true, true},
      {"POST", "/api/v1/assistant/payments/sbp/recurring/bindings/" + u + "/refuse", true, true, true},
      {"POST", "/api/v1/assistant/payments/sbp/recurring/bindings/" + u + "/reconcile", false, true, true},
      {"DELETE", "/api/v1/assistant/payments/scheduled-change?subscription_version=42", false, true, false},
  };
  for (const auto& row : rows) {
    // The matcher is checked directly first, then the same row goes through hv_api_request, so a
    // wrong flag and a wrongly applied flag fail in different places.
    auto route = match_api_route(row.method, row.path);
    ASSERT_TRUE(route) << row.method << " " << row.path;
    EXPECT_EQ(route->key_allowed, row.key) << row.path;
    EXPECT_EQ(route->billing_contract, row.billing) << row.path;
    EXPECT_EQ(route->renewal_contract, row.renewal) << row.path;
    // The billing rule in words: payments paths other than GET, plus the one GET of bindings/current.
    bool rule = (row.path.starts_with("/api/v1/assistant/payments") && row.method != "GET") ||
                row.path == "/api/v1/assistant/payments/sbp/recurring/bindings/current";
    // Checks the table against itself, so a new row with a mistyped billing flag fails here. POST
    // on payments/quotes gives true, GET on payments/cards gives false, and POST on
    // auth/send-verification gives false because it is outside payments.
    EXPECT_EQ(rule, row.billing) << row.path;

    Recorder rec;
    std::optional<std::string> key;
    // A key is passed only where the route allows one. On the other rows it would turn the request
    // into a refusal and the header checks below would not run.
    if (row.key) key = "key-12345";
    auto result = hv_api_request(rec.ports(), "home", row.method, row.path, std::nullopt, key);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(rec.sent.size(), 1u);
    const auto& sent = rec.sent[0];
    EXPECT_EQ(sent.method, row.method);
    // The query of the scheduled-change row must arrive in the URL unchanged.
    EXPECT_EQ(sent.url, "https://api.test" + row.path);
    EXPECT_EQ(header(sent, "Authorization"), "Bearer tok-1");
    EXPECT_EQ(header(sent, "X-Virel-Billing-Contract"), row.billing ? std::optional<std::string>("2") : std::nullopt);
    EXPECT_EQ(header(sent, "X-Virel-Client-Version"), row.billing ? std::optional<std::string>("1.2.3") : std::nullopt);
    EXPECT_EQ(header(sent, "X-Virel-Renewal-Contract"), row.renewal ? std::optional<std::string>("1") : std::nullopt);
    // Covers both kinds of row: the key is forwarded as given, and with no key the header is
    // absent, not empty.
    EXPECT_EQ(header(sent, "Idempotency-Key"), key);
    EXPECT_FALSE(header(sent, "X-App-Secret"));
    EXPECT_FALSE(header(sent, "X-Client-Session"));
    // With no body passed, neither a content type nor any body bytes may be sent.
    EXPECT_FALSE(header(sent, "Content-Type"));
    EXPECT_TRUE(sent.body.empty());
  }
}

// The method matches in any case, while the path is case-sensitive and exact: a trailing slash or
// an extra query is refused. The UUID placeholder accepts upper-case digits but requires the
// dashes.
TEST(AccountApi, PathsOffTheListAreRefusedBeforeAnyTokenWork) {
  const std::string u = kUuid;
  std::string upper_uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // For the card placeholder, escapes are judged by what they decode to. %41 (a letter) and %20 (a
  // space) pass. An encoded slash, dot, backslash or control character is refused, as are a
  // truncated escape, a raw dot and a second segment.
  struct Case {
    std::string method, path;
    bool allowed;
  } cases[] = {
      {"get", "/api/v1/users/me", true},
      {"GET", "/api/v1/users/me/", false},
      {"GET", "/API/v1/users/me", false},
      {"GET", "/api/v1/users/me?x=1", false},
      {"PATCH", "/api/v1/users/me", false},
      {"DELETE", "/api/v1/users/me", false},
      {"GET", "/api/v1/assistant/payments/" + upper_uuid, true},
      {"GET", "/api/v1/assistant/payments/0f8fad5bd9cb469fa16570867728950e", false},
      {"GET", "/api/v1/assistant/payments/" + u + "/", false},
      {"DELETE", "/api/v1/assistant/payments/cards/abc%41", true},
      {"DELETE", "/api/v1/assistant/payments/cards/a%2Fb", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a%2fb", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a%2E", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a%1F", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a%7F", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a%5C", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a%20", true},
      {"DELETE", "/api/v1/assistant/payments/cards/", false},
      {"DELETE", "/api/v1/assistant/payments/cards/" + std::string(120, 'a'), true},
      {"DELETE", "/api/v1/assistant/payments/cards/" + std::string(121, 'a'), false},
      {"DELETE", "/api/v1/assistant/payments/cards/" + std::string(117, 'a') + "%41", true},
      {"DELETE", "/api/v1/assistant/payments/cards/" + std::string(118, 'a') + "%41", false},
      {"DELETE", "/api/v1/assistant/payments/cards/abc%4", false},
      {"DELETE", "/api/v1/assistant/payments/cards/abc%", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a.b", false},
      {"DELETE", "/api/v1/assistant/payments/cards/a/b", false},
      {"DELETE", "/api/v1/assistant/payments/scheduled-change?subscription_version=" + std::string(20, '9'), true},
      {"DELETE", "/api/v1/assistant/payments/scheduled-change?subscription_version=" + std::string(21, '9'), false},
      {"DELETE", "/api/v1/assistant/payments/scheduled-change?subscription_version=", false},
      {"DELETE", "/api/v1/assistant/payments/scheduled-change?subscription_version=12a", false},
      {"POST", "/api/v1/assistant/payments/sbp/recurring/bindings/" + u + "/other", false},
  };
  // The card limit of 120 counts encoded characters: 117 letters plus %41 make 120 and pass, 118
  // plus %41 make 121 and fail. The subscription version takes 1 to 20 digits and nothing else.
  for (const auto& c : cases) {
    Recorder rec;
    // No key is passed, which also shows that routes accepting a key do not require one.
    auto result = hv_api_request(rec.ports(), "home", c.method, c.path, std::nullopt, std::nullopt);
    EXPECT_EQ(static_cast<bool>(result), c.allowed) << c.method << " " << c.path;
    if (!c.allowed) {
      std::string upper = c.method;
      // The cast to unsigned char is needed because toupper is undefined for negative char values
      // other than EOF.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(result.error(), "path not allowed: " + upper + " " + c.path);
      // A refused path must not cost a token request, so the allow-list check has to stay ahead of
      // the token source.
      EXPECT_EQ(rec.token_requests, 0) << c.path;
      EXPECT_TRUE(rec.sent.empty());
    }
  }
}

// The rows pin the order: window label, allow-list, whether the route accepts a key, token, then
// the form of the key. PATCH with a key reports the path, not the key, which shows that the
// allow-list comes before the key rule.
TEST(AccountApi, CheckOrderAndKeyRules) {
  const std::string refuse = std::string("/api/v1/assistant/payments/sbp/recurring/bindings/") + kUuid + "/refuse";
  const std::string reconcile = std::string("/api/v1/assistant/payments/sbp/recurring/bindings/") + kUuid + "/reconcile";
  // A well-formed key has 8 to 255 characters: key-1234 passes and key-123 fails, 255 letters pass
  // and 256 fail. Dash, dot, underscore and colon are accepted, while a space or a slash is
  // refused.
  struct Case {
    std::string label, method, path;
    std::optional<std::string> key;
    std::string error;  // empty: passes
    // This is 1 even for a malformed key, because its form is checked after the token was fetched.
    // A key on a route that takes none is refused earlier and leaves it at 0.
    int token_requests;
  } cases[] = {
      {"overlay", "GET", "/api/v1/users/me", std::nullopt, "unauthorized: home window only", 0},
      {"home", "POST", refuse, "key-1234", "", 1},
      {"home", "POST", reconcile, "key-1234", "Idempotency-Key is not allowed for this endpoint", 0},
      {"home", "POST", reconcile, std::nullopt, "", 1},
      {"home", "POST", "/api/v1/auth/send-verification", "key-1234", "Idempotency-Key is not allowed for this endpoint", 0},
      {"home", "PATCH", "/api/v1/auth/send-verification", "key-1234", "path not allowed: PATCH /api/v1/auth/send-verification", 0},
      {"home", "POST", refuse, "key-123", "invalid Idempotency-Key", 1},
      {"home", "POST", refuse, "key 12345", "invalid Idempotency-Key", 1},
      {"home", "POST", refuse, "key/12345", "invalid Idempotency-Key", 1},
      {"home", "POST", refuse, std::string(255, 'k'), "", 1},
      {"home", "POST", refuse, std::string(256, 'k'), "invalid Idempotency-Key", 1},
      {"home", "POST", refuse, "a-b.c_d:e", "", 1},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto result = hv_api_request(rec.ports(), c.label, c.method, c.path, std::nullopt, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.path << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), c.error);
      // Whichever check refuses, and even after a token was obtained, nothing may reach the
      // sender.
      EXPECT_TRUE(rec.sent.empty());
    }
    EXPECT_EQ(rec.token_requests, c.token_requests) << c.path << " " << c.key.value_or("");
  }
}

TEST(AccountApi, TokenFailureBodyAndTransport) {
  Recorder rec;
  // The message of the token error must come back unchanged as the request error, with nothing
  // sent.
  rec.token = std::unexpected(TokenError{TokenErrorKind::session, "Сессия истекла"});
  auto refused = hv_api_request(rec.ports(), "home", "GET", "/api/v1/users/me", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Сессия истекла");
  EXPECT_TRUE(rec.sent.empty());

  Recorder body;
  auto with_body = hv_api_request(body.ports(), "home", "PUT", "/api/v1/users/me",
                                  ApiJson{{"name", "Имя"}, {"a", 1}}, std::nullopt);
  ASSERT_TRUE(with_body);
  EXPECT_EQ(header(body.sent[0], "Content-Type"), "application/json");
  EXPECT_EQ(body.sent[0].body, R"({"name":"Имя","a":1})");
  Recorder null_body;
  // A JSON null body counts as no body: the text "null" is not sent and no content type is set.
  ASSERT_TRUE(hv_api_request(null_body.ports(), "home", "PUT", "/api/v1/users/me", ApiJson(nullptr), std::nullopt));
  EXPECT_TRUE(null_body.sent[0].body.empty());
  EXPECT_FALSE(header(null_body.sent[0], "Content-Type"));

  Recorder down;
  // A transport failure passes through with its text unchanged.
  down.answer = fail(std::string("network: could not connect"));
  auto net = hv_api_request(down.ports(), "home", "GET", "/api/v1/users/me", std::nullopt, std::nullopt);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error(), "network: could not connect");
}

TEST(AccountApi, ReadPlatformResponse) {
  auto resp = [](long status, std::string body) -> Result<http::Response> {
    return http::Response{status, "HTTP/1.1", {}, std::move(body)};
  };
  // Status 204 yields null without parsing, since "ignored" is not valid JSON and would otherwise
  // fail. An empty body with status 200 yields null as well.
  EXPECT_EQ(*read_platform_response(resp(204, "ignored")), ApiJson(nullptr));
  EXPECT_EQ(*read_platform_response(resp(200, "")), ApiJson(nullptr));
  // Any JSON value is accepted at the top level, not just objects. A false must come back as a
  // value and not be mistaken for a failure or for null.
  EXPECT_EQ(*read_platform_response(resp(200, "[]")), ApiJson::array());
  EXPECT_EQ(*read_platform_response(resp(201, "\"text\"")), ApiJson("text"));
  EXPECT_EQ(*read_platform_response(resp(200, "false")), ApiJson(false));
  auto ordered = read_platform_response(resp(200, R"({"z":1,"a":2})"));
  // Key order survives parsing and dumping: z stays before a.
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
  auto bad = read_platform_response(resp(200, "{nope"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse JSON: ")) << bad.error();
  // An error status puts the body into the message as plain text, cut to 500 characters, so 2000
  // become 500.
  auto big = read_platform_response(resp(500, std::string(2000, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "HTTP 500: " + std::string(500, 'x'));
  // The invalid byte sits at position 600, past the cut, so it must leave no trace in the message.
  auto cyr = read_platform_response(resp(404, std::string(600, 'x') + "\xff"));
  EXPECT_EQ(cyr.error(), "HTTP 404: " + std::string(500, 'x'));
  // Here the invalid byte is inside the kept part and becomes U+FFFD, the three UTF-8 bytes EF BF
  // BD, so the message remains valid UTF-8.
  auto lossy = read_platform_response(resp(409, "\xff"));
  EXPECT_EQ(lossy.error(), "HTTP 409: \xEF\xBF\xBD");
  auto empty = read_platform_response(resp(401, ""));
  // An empty error body still leaves the prefix with its colon and trailing space.
  EXPECT_EQ(empty.error(), "HTTP 401: ");
  // With no response there is no status, so the transport text stands without an HTTP prefix.
  auto broken = read_platform_response(fail(std::string("read body: connection reset")));
  EXPECT_EQ(broken.error(), "read body: connection reset");
}

TEST(AccountApi, AvatarChecksComeBeforeAnyTokenRequest) {
  // One payload exactly at the limit and one a single byte above it. At a limit of 2097152 bytes
  // both encode to 2796204 characters, so only the decoded size can tell them apart.
  std::string two_mib(kAvatarMaxBytes, '\x01');
  std::string too_big(kAvatarMaxBytes + 1, '\x01');
  auto b64 = [](const std::string& s) { return crypto::base64_encode(std::string_view(s)); };
  // error is a prefix, because decoding failures append a detail. The oversized row is filled with
  // '!', which is not base64, yet it expects the size message: the encoded length is checked
  // before decoding. MIME types match exactly, without aliases, upper case or parameters.
  struct Case {
    std::string label, mime, data, error;
  } cases[] = {
      {"overlay", "image/png", "AAAA", "unauthorized: home window only"},
      {"home", "image/PNG", "AAAA", "Подойдёт PNG, JPG или WebP."},
      {"home", "image/jpg", "AAAA", "Подойдёт PNG, JPG или WebP."},
      {"home", "image/png; charset=x", "AAAA", "Подойдёт PNG, JPG или WebP."},
      {"home", "image/png", std::string(kAvatarMaxEncoded + 1, '!'), "Файл больше 2 МБ. Выберите картинку поменьше."},
      {"home", "image/png", "AAA", "файл не прочитался: "},
      {"home", "image/png", "AA\nAA==", "файл не прочитался: "},
      {"home", "image/png", "AA-_", "файл не прочитался: "},
      {"home", "image/png", "AB==", "файл не прочитался: "},
      {"home", "image/png", "A===", "файл не прочитался: "},
      {"home", "image/webp", b64(too_big), "Файл больше 2 МБ. Выберите картинку поменьше."},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto result = hv_upload_avatar(rec.ports(), c.label, "a.png", c.mime, c.data);
    ASSERT_FALSE(result) << c.mime;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    // A refusal for the label, type, size or encoding must come before the token source is asked.
    EXPECT_EQ(rec.token_requests, 0);
    EXPECT_TRUE(rec.sent.empty());
  }
  Recorder rec;
  // An empty file name is accepted and forwarded as empty, and the part is still marked as a file.
  auto ok = hv_upload_avatar(rec.ports(), "home", "", "image/jpeg", b64(two_mib));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(rec.sent.size(), 1u);
  const auto& sent = rec.sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.test/api/v1/users/me/avatar");
  // Authorization is the only header, so no content type is set by hand for the multipart request.
  EXPECT_EQ(sent.headers.size(), 1u);
  EXPECT_EQ(header(sent, "Authorization"), "Bearer tok-1");
  ASSERT_EQ(sent.multipart.size(), 1u);
  EXPECT_EQ(sent.multipart[0].name, "file");
  EXPECT_EQ(sent.multipart[0].filename, "");
  EXPECT_TRUE(sent.multipart[0].is_file);
  EXPECT_EQ(sent.multipart[0].content_type, "image/jpeg");
  // The part carries the decoded bytes, not the base64 text.
  EXPECT_EQ(sent.multipart[0].value, two_mib);
}

// Accepts only the canonical form in the standard alphabet, so each byte string has exactly one
// accepted encoding.
TEST(AccountApi, StrictBase64) {
  EXPECT_EQ(*decode_base64_strict(""), "");
  EXPECT_EQ(*decode_base64_strict("Zg=="), "f");
  EXPECT_EQ(*decode_base64_strict("Zm8="), "fo");
  EXPECT_EQ(*decode_base64_strict("Zm9v"), "foo");
  // Covers the two symbols that differ in the URL-safe alphabet: + is 62 and / is 63, so the four
  // sextets pack into FB FF BF.
  EXPECT_EQ(*decode_base64_strict("+/+/"), "\xfb\xff\xbf");
  // Zh== fails on its unused bits: g is 100000 and ends in four zeros, h is 100001 and does not.
  // Zm9= fails likewise, as 9 is 111101 where 8 is 111100. The others have missing or misplaced
  // padding, whitespace, or URL-safe symbols.
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9v", "Zm9v\n", "-_-_", "=Zg="})
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

TEST(AccountApi, DeleteAvatarAndCatalogue) {
  Recorder rec;
  rec.answer = http::Response{204, "HTTP/1.1", {}, ""};
  auto deleted = hv_delete_avatar(rec.ports(), "home");
  ASSERT_TRUE(deleted);
  // The 204 answer goes through the same reading rule and comes back as JSON null.
  EXPECT_EQ(*deleted, ApiJson(nullptr));
  EXPECT_EQ(rec.sent[0].method, "DELETE");
  EXPECT_EQ(rec.sent[0].url, "https://api.test/api/v1/users/me/avatar");
  // Only the home label may delete; main is refused just as overlay is elsewhere.
  EXPECT_FALSE(hv_delete_avatar(rec.ports(), "main"));

  // Locale names match exactly, case included: pt-br is refused while pt-BR below is accepted.
  // Nothing is sent for an unsupported one.
  for (std::string bad : {"RU", "pt-br", "", "xx"}) {
    Recorder r;
    auto c = hv_localization_request(r.ports(), bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "unsupported locale");
    EXPECT_TRUE(r.sent.empty());
  }
  Recorder cat;
  ASSERT_TRUE(hv_localization_request(cat.ports(), "pt-BR"));
  // The catalogue request is anonymous: it asks for no token and carries no headers at all.
  EXPECT_EQ(cat.token_requests, 0);
  EXPECT_EQ(cat.sent[0].url, "https://api.test/api/v1/localization/catalog/pt-BR");
  EXPECT_TRUE(cat.sent[0].headers.empty());
}

TEST(AccountApi, PlatformApiBase) {
  {
    virel::testing::ScopedEnv env;
    // A value of spaces only counts as unset, so the base falls back to the built-in origin with
    // its trailing slashes removed.
    env.set("VIREL_HV_API_BASE", "  ");
    EXPECT_EQ(platform_api_base(), resolve_account_api_base());
    std::string built = builtin_backend_values().account_api_origin;
    while (!built.empty() && built.back() == '/') built.pop_back();
    EXPECT_EQ(platform_api_base(), built);
  }
  {
    virel::testing::ScopedEnv env;
    // An override replaces the built-in origin, and both trailing slashes are dropped so that
    // joining a path does not double them.
    env.set("VIREL_HV_API_BASE", "http://127.0.0.1:9//");
    EXPECT_EQ(platform_api_base(), "http://127.0.0.1:9");
  }
}

}  // namespace
}  // namespace virel::auth
