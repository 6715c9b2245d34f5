/*
 * Checks the proxy that turns a window's method, path and body into a backend call. Path refusal
 * and window permission are called directly with tables of inputs; most of the rest goes through
 * meetings_api_request with the port of a ScriptedRecords, whose hooks return preset tokens,
 * hand-off results and answers. A request passes the path checks, the window rule, a hand-off wait
 * where one applies, the token and the method check before it is sent, and the reply then becomes
 * JSON or an error string. The tests read that order from which error comes back, from the hook
 * counters and from the list of sent requests.
 */
#include "coach/meetings_proxy.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"

namespace virel::coach {
namespace {

using testing::ScriptedRecords;

// Both ids must keep UUID form. With ids such as m-1 or r-1 the proxy treats a question as an
// ordinary request, and the ask tests would no longer reach the full-context route.
const std::string kMeeting = "0b7c6a52-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
const std::string kRequest = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// Start of the allow-list refusal. The path is appended as received, query included, so expected
// strings are this text plus the path and are compared whole.
const std::string kAllowList =
    "path must be /api/meetings(/…), /api/profiles(/…), /api/account(/…) or a whitelisted /api/v1/legal endpoint, got: ";

struct RefusalCase {
  std::string method, path;
  std::string expected;  // empty: allowed
};

// Calls the path check alone, without window, token or port. Under /api/meetings even PUT passes
// here, while /api/account paths are tied to a method: GET /api/account/usage passes and POST is
// refused by name. A prefix must end at a boundary, so /api/meetingsx and /api/accountx get the
// allow-list text.
TEST(MeetingsProxy, AllowListAndPathRefusals) {
  // Neighbouring rows differ in one detail. A query is accepted after /api/meetings but not after
  // /api/account. A space, a #, a line break, a non-ASCII letter or a broken escape such as %zz
  // gets the allow-list text; dot segments, an empty segment, a backslash and the escaped forms
  // %2E%2E, %2F and %5c get the traversal text.
  const std::vector<RefusalCase> cases = {
      {"GET", "/api/meetings", ""},
      {"POST", "/api/meetings?output_locale=ru", ""},
      {"PATCH", "/api/meetings/x/title", ""},
      {"PUT", "/api/meetings", ""},  // the method is refused later, after the window and token
      {"DELETE", "/api/profiles/p1", ""},
      {"GET", "/api/profiles?active=1", ""},
      {"POST", "/api/v1/legal/accept", ""},
      {"GET", "/api/v1/legal/current-version", ""},
      {"GET", "/api/v1/legal/my-consents", ""},
      {"GET", "/api/account/usage", ""},
      {"GET", "/api/account/sessions", ""},
      {"POST", "/api/account/sessions/revoke-others", ""},
      {"DELETE", "/api/account/sessions/s-1", ""},
      {"DELETE", "/api/account", ""},
      {"POST", "/api/account/usage", "method POST not allowed for /api/account/usage"},
      {"GET", "/api/account", "method GET not allowed for /api/account"},
      {"GET", "/api/account/sessions/s-1", "method GET not allowed for /api/account/sessions/s-1"},
      {"PATCH", "/api/account/profile", "method PATCH not allowed for /api/account/profile"},
      {"GET", "/api/accountx", kAllowList + "/api/accountx"},
      {"GET", "/api/account?x=1", kAllowList + "/api/account?x=1"},
      {"GET", "/api/meetingsx", kAllowList + "/api/meetingsx"},
      {"GET", "/api/v1/legal/accept/", kAllowList + "/api/v1/legal/accept/"},
      {"GET", "/api/v1/legal/other", kAllowList + "/api/v1/legal/other"},
      {"GET", "/API/meetings", kAllowList + "/API/meetings"},
      {"GET", "/api/coach/requests/x", kAllowList + "/api/coach/requests/x"},
      {"GET", "/api/meetings/a\r\nHost: x", kAllowList + "/api/meetings/a\r\nHost: x"},
      {"GET", "/api/meetings/a b", kAllowList + "/api/meetings/a b"},
      {"GET", "/api/meetings/a#b", kAllowList + "/api/meetings/a#b"},
      {"GET", "/api/meetings/%zz", kAllowList + "/api/meetings/%zz"},
      {"GET", "/api/meetings/é", kAllowList + "/api/meetings/é"},
      {"GET", "/api/meetings?q=a%20b", ""},
      {"GET", "/api/meetings/../account", "path traversal not allowed: /api/meetings/../account"},
      {"GET", "/api/meetings/%2E%2E/x", "path traversal not allowed: /api/meetings/%2E%2E/x"},
      {"GET", "/api/meetings/a%2Fb", "path traversal not allowed: /api/meetings/a%2Fb"},
      {"GET", "/api/meetings/a%5cb", "path traversal not allowed: /api/meetings/a%5cb"},
      {"GET", "/api/meetings/a\\b", "path traversal not allowed: /api/meetings/a\\b"},
      {"GET", "/api/meetings//x", "path traversal not allowed: /api/meetings//x"},
      {"GET", "/api/meetings/./x", "path traversal not allowed: /api/meetings/./x"},
      // Traversal is checked before the allow-list.
      {"GET", "/etc/../passwd", "path traversal not allowed: /etc/../passwd"},
      {"POST", "/api/account/../usage", "path traversal not allowed: /api/account/../usage"},
  };
  for (const auto& c : cases) {
    auto refusal = meetings_path_refusal(c.method, c.path);
    // An allowed path yields an empty optional. In the second branch the <allowed> placeholder
    // replaces a missing refusal, so the comparison fails with a readable value instead of reading
    // an empty optional.
    if (c.expected.empty())
      EXPECT_FALSE(refusal) << c.method << " " << c.path << ": " << refusal.value_or("");
    else
      EXPECT_EQ(refusal.value_or("<allowed>"), c.expected) << c.method << " " << c.path;
  }
}

// The home window needs no current meeting for its calls, and main and meeting-prompt may reach
// profiles. Beyond that, main may read the transcript and turns of one meeting, the one named by
// the current id.
TEST(MeetingsProxy, WindowRule) {
  struct Case {
    std::string window, method, path;
    // Id of the meeting in progress as the caller knows it; nullopt means there is none, and then
    // main may not read turns at all.
    std::optional<std::string> current;
    bool allowed;
  };
  const std::string m = "/api/meetings/" + kMeeting;
  // The accepted meeting reads are GET on /transcript, /transcript/page, /turns and /turns/page,
  // with the query ignored. Each refused row for main changes one part of that: another current
  // id, no current id, POST, the bare meeting, /summary, or one segment too many. The same GET on
  // /turns is refused for meeting-prompt even with a matching id.
  const std::vector<Case> cases = {
      {"home", "POST", "/api/meetings", std::nullopt, true},
      {"home", "DELETE", "/api/account", std::nullopt, true},
      {"main", "GET", "/api/profiles", std::nullopt, true},
      {"meeting-prompt", "PATCH", "/api/profiles/p1", std::nullopt, true},
      {"main", "GET", m + "/transcript", kMeeting, true},
      {"main", "GET", m + "/transcript/page?cursor=5", kMeeting, true},
      {"main", "GET", m + "/turns", kMeeting, true},
      {"main", "GET", m + "/turns/page?after=1&limit=2", kMeeting, true},
      {"main", "GET", m + "/turns/page", "11111111-2222-4333-8444-555555555555", false},
      {"main", "GET", m + "/turns/page", std::nullopt, false},
      {"main", "POST", m + "/turns/page", kMeeting, false},
      {"main", "GET", m, kMeeting, false},
      {"main", "GET", m + "/summary", kMeeting, false},
      {"main", "GET", m + "/turns/page/extra", kMeeting, false},
      {"meeting-prompt", "GET", m + "/turns", kMeeting, false},
      {"main", "GET", "/api/meetings", kMeeting, false},
      {"center-guide", "GET", "/api/account/usage", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(meetings_window_allowed(c.window, c.method, c.path, c.current), c.allowed)
        << c.window << " " << c.method << " " << c.path;
}

TEST(MeetingsProxy, RefusalsComeInOrderAndSendNothing) {
  // Each case breaks one check and everything after it, so only the first failing check shows.
  struct Case {
    std::string name, window, method, path;
    std::function<void(ScriptedRecords&)> setup;
    std::string expected;
  };
  // Breaks the token and the hand-off together. A row that stops at the hand-off therefore shows
  // it ran before the token: POST /api/meetings from home returns kHandoffFailed, not "not
  // authenticated". PUT on the same path skips the hand-off and returns the token error.
  const auto no_token = [](ScriptedRecords& s) {
    // A session error reaches the caller with its own text. The transient row below differs: its
    // "502" is replaced by a fixed message.
    s.token = std::unexpected(auth::TokenError{auth::TokenErrorKind::session, "not authenticated"});
    s.handoff = fail("journal busy");
  };
  // The first rows walk down the checks by repairing one fault at a time. In the account delete
  // row the ordinary token is still good, so the error can only come from owner_token. The
  // full-context ask has a question but no contract fields and is refused although the scripted
  // contract check would succeed. Sending "put" and getting "PUT" back shows that the method is
  // upper-cased before it is judged.
  const std::vector<Case> cases = {
      {"traversal before allow-list and window", "main", "PUT", "/x/../y", no_token, "path traversal not allowed: /x/../y"},
      {"allow-list before window", "main", "PUT", "/x", no_token, kAllowList + "/x"},
      {"window before hand-off", "main", "POST", "/api/meetings", no_token, kHomeOnly},
      {"hand-off before token", "home", "POST", "/api/meetings", no_token, kHandoffFailed},
      {"token before method", "home", "PUT", "/api/meetings", no_token, "not authenticated"},
      {"transient token text", "home", "GET", "/api/meetings",
       [](ScriptedRecords& s) { s.token = std::unexpected(auth::TokenError{auth::TokenErrorKind::transient, "502"}); },
       "Сервер временно недоступен. Попробуйте ещё раз."},
      {"account delete uses the recovery session", "home", "DELETE", "/api/account",
       [](ScriptedRecords& s) { s.owner = fail("session transition in progress"); }, "session transition in progress"},
      {"contract-less full-context ask", "home", "POST", "/api/meetings/" + kMeeting + "/ask/full-context",
       [](ScriptedRecords&) {}, "coach_context_not_started"},
      {"method last", "home", "put", "/api/meetings", [](ScriptedRecords&) {}, "unsupported method: PUT"},
      {"method last (HEAD)", "home", "HEAD", "/api/profiles", [](ScriptedRecords&) {}, "unsupported method: HEAD"},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    c.setup(s);
    auto result = meetings_api_request(s.port(), c.window, c.method, c.path, Json{{"question", "q"}});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    // The error text alone would not show that the refusal came before the network, so the list of
    // sent requests is checked as well.
    EXPECT_TRUE(s.sent.empty()) << c.name;
  }
}

// The hand-off is awaited for POST on the collection and on a meeting's /resume, whatever the case
// of the method and with or without a query. Matching is on the whole path shape:
// /api/profiles/resume and /resume/x do not wait.
TEST(MeetingsProxy, HandOffOnlyOnCreateAndResume) {
  struct Case {
    std::string method, path;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/meetings", true},
      {"post", "/api/meetings", true},
      {"POST", "/api/meetings?output_locale=ru", true},
      {"POST", "/api/meetings/" + kMeeting + "/resume", true},
      {"POST", "/api/meetings/" + kMeeting + "/resume?x=1", true},
      {"GET", "/api/meetings", false},
      {"PATCH", "/api/meetings/" + kMeeting + "/resume", false},
      {"POST", "/api/meetings/" + kMeeting + "/finish", false},
      {"POST", "/api/profiles/resume", false},
      {"POST", "/api/meetings/" + kMeeting + "/resume/x", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each row starts the hand-off counter at zero, and its empty answer queue
    // gives 200 with an empty object, so each request succeeds.
    ScriptedRecords s;
    auto result = meetings_api_request(s.port(), "home", c.method, c.path, std::nullopt);
    EXPECT_TRUE(result) << c.path << ": " << (result ? "" : result.error());
    EXPECT_EQ(s.handoffs, c.waits ? 1 : 0) << c.method << " " << c.path;
  }
  ScriptedRecords failing;
  // The text from the hook must not reach the caller; "network: refused" is replaced by
  // kHandoffFailed, and the resume request is not sent.
  failing.handoff = fail("network: refused");
  auto refused = meetings_api_request(failing.port(), "home", "POST", "/api/meetings/" + kMeeting + "/resume", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHandoffFailed);
  EXPECT_TRUE(failing.sent.empty());
}

// Pins what goes on the wire for an ordinary call: upper-cased method, untouched path and query,
// headers, body bytes and timeout.
TEST(MeetingsProxy, RequestShape) {
  ScriptedRecords s;
  auto result = meetings_api_request(s.port(), "home", "patch", "/api/profiles/p1?x=%20", Json{{"name", "Б"}, {"a", 1}});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(s.sent.size(), 1u);
  const auto& r = s.sent[0];
  EXPECT_EQ(r.method, "PATCH");
  // The scripted origin ends in a slash and the path begins with one, yet the URL has a single
  // slash between them.
  EXPECT_EQ(r.url, "http://127.0.0.1:9/api/profiles/p1?x=%20");  // nothing decoded or re-joined
  EXPECT_EQ(ScriptedRecords::header(r, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(ScriptedRecords::header(r, "X-Client-Session"), "session-1");
  // The fixture does hold a secret, so a missing header means the proxy leaves it out, not that
  // there was nothing to send.
  EXPECT_EQ(ScriptedRecords::header(r, "X-App-Secret"), std::nullopt);
  EXPECT_EQ(r.body, R"({"name":"Б","a":1})");  // key order kept
  EXPECT_EQ(r.timeout, http::Request{}.timeout);

  // A missing or null body is not sent; an explicit false or empty object is.
  for (const auto& body : {std::optional<Json>(), std::optional<Json>(Json(nullptr))}) {
    ScriptedRecords t;
    // The second body is an engaged optional holding JSON null, which must act like no body at
    // all: no bytes and no Content-Type.
    ASSERT_TRUE(meetings_api_request(t.port(), "home", "POST", "/api/meetings/x/title", body));
    EXPECT_TRUE(t.sent[0].body.empty());
    EXPECT_EQ(ScriptedRecords::header(t.sent[0], "Content-Type"), std::nullopt);
  }
  ScriptedRecords u;
  // Guards against testing the JSON value for truth instead of for null, which would drop this
  // body.
  ASSERT_TRUE(meetings_api_request(u.port(), "home", "POST", "/api/meetings/x/title", Json(false)));
  EXPECT_EQ(u.sent[0].body, "false");

  ScriptedRecords v;
  // Summary regeneration has its own limit of 135 seconds in place of the request default checked
  // above.
  ASSERT_TRUE(meetings_api_request(v.port(), "home", "POST", "/api/meetings/" + kMeeting + "/regenerate-summary", std::nullopt));
  EXPECT_EQ(v.sent[0].timeout, std::chrono::seconds(135));
}

// A question counts as a full-context ask when it is a POST without a query, the meeting id and
// client_request_id are UUIDs, and context_contract is full-v1. It then goes to /full-context with
// a 660000 ms limit (11 minutes) after one contract check. If one condition fails, the request
// keeps its path and the default timeout.
TEST(MeetingsProxy, AskDetectionRoutesAndTimeouts) {
  const std::string ask = "/api/meetings/" + kMeeting + "/ask";
  const Json full{{"question", "q"}, {"client_request_id", kRequest}, {"context_contract", "full-v1"}};
  struct Case {
    std::string name, path;
    Json body;
    bool is_ask;
    // Expected URL after the origin. For a recognised ask it ends in /full-context whether or not
    // the caller's path already did.
    std::string url_tail;
  };
  // The last row is the counterpart of the refused contract-less ask: with the meeting id m-1 the
  // same kind of path is forwarded, with no contract check.
  const std::vector<Case> cases = {
      {"plain ask path with contract", ask, full, true, ask + "/full-context"},
      {"full-context path with contract", ask + "/full-context", full, true, ask + "/full-context"},
      {"ask without contract goes as is", ask, Json{{"question", "q"}, {"client_request_id", kRequest}}, false, ask},
      {"other contract value", ask, Json{{"client_request_id", kRequest}, {"context_contract", "full-v2"}}, false, ask},
      {"request id not a uuid", ask, Json{{"client_request_id", "r-1"}, {"context_contract", "full-v1"}}, false, ask},
      {"meeting id not a uuid", "/api/meetings/m-1/ask", full, false, "/api/meetings/m-1/ask"},
      {"ask path with a query", ask + "?x=1", full, false, ask + "?x=1"},
      {"non-uuid full-context path", "/api/meetings/m-1/ask/full-context", Json::object(), false,
       "/api/meetings/m-1/ask/full-context"},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    // The answer carries a context that the scripted receipt check accepts. Without it the two
    // recognised asks would end in coach_service_unavailable, though the ordinary rows would still
    // pass.
    s.queue(200, R"({"answer":"a","context":{"version":"full-v1","complete":true}})");
    auto result = meetings_api_request(s.port(), "home", "POST", c.path, c.body);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    ASSERT_EQ(s.sent.size(), 1u) << c.name;
    EXPECT_EQ(s.sent[0].url, "http://127.0.0.1:9" + c.url_tail) << c.name;
    EXPECT_EQ(s.sent[0].timeout, c.is_ask ? std::chrono::milliseconds(660000) : http::Request{}.timeout) << c.name;
    EXPECT_EQ(s.contract_checks, c.is_ask ? 1 : 0) << c.name;
  }
  // Same path and body as a recognised ask, so the method alone decides here.
  EXPECT_FALSE(is_ask_request("GET", ask, full));
}

// An ask is guarded on both sides: the contract check must succeed before sending, and the answer
// must carry a valid receipt afterwards.
TEST(MeetingsProxy, AskNeedsContractAndReceipt) {
  const std::string ask = "/api/meetings/" + kMeeting + "/ask";
  const Json full{{"question", "q"}, {"client_request_id", kRequest}, {"context_contract", "full-v1"}};
  {
    ScriptedRecords s;
    s.contract = fail("coach_context_not_started");
    auto r = meetings_api_request(s.port(), "home", "POST", ask, full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "coach_context_not_started");
    EXPECT_TRUE(s.sent.empty());
  }
  // Successful HTTP answers that still fail the ask: no context, a null context, another version,
  // an array instead of an object, and no content. They share one error, so the caller does not
  // learn which it was.
  for (const char* answer : {R"({"answer":"a"})", R"({"answer":"a","context":null})",
                             R"({"answer":"a","context":{"version":"full-v0","complete":true}})", "[1]", ""}) {
    ScriptedRecords s;
    // The empty answer goes out as 204, because under 200 an empty body would already fail as
    // JSON.
    s.queue(*answer ? 200 : 204, answer);
    auto r = meetings_api_request(s.port(), "home", "POST", ask, full);
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error(), "coach_service_unavailable") << answer;
  }
  // An ordinary question is not held to the receipt.
  ScriptedRecords plain;
  plain.queue(200, R"({"answer":"a"})");
  EXPECT_TRUE(meetings_api_request(plain.port(), "home", "POST", ask, Json{{"question", "q"}}));
}

// Maps each kind of reply to the caller's result: JSON, null for 204, "HTTP <status>: <body>" for
// other statuses, and transport errors passed through unchanged.
TEST(MeetingsProxy, Results) {
  const std::string long_body(800, 'x');
  // Each letter takes two bytes in UTF-8, so 600 letters are 1200 bytes. A cut at 500 characters
  // leaves 1000 bytes, which is why the expected text uses substr(0, 1000); a cut at 500 bytes
  // would fail.
  std::string multibyte;
  for (int i = 0; i < 600; ++i) multibyte += "ж";
  struct Case {
    std::string name;
    Result<http::Response> answer;
    Result<Json> expected;
  };
  // The 204 row has a body that is not JSON, so it also proves that the body is not parsed. The
  // stray byte 0xFF in the 404 row must come out as U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"204 is null", ScriptedRecords::answer(204, "ignored"), Json(nullptr)},
      {"200 object keeps key order", ScriptedRecords::answer(200, R"({"z":1,"a":2})"), Json::parse(R"({"z":1,"a":2})")},
      {"201 list", ScriptedRecords::answer(201, "[1,2]"), Json::parse("[1,2]")},
      {"409 cut to 500 characters", ScriptedRecords::answer(409, long_body), fail("HTTP 409: " + long_body.substr(0, 500))},
      {"cut never splits a character", ScriptedRecords::answer(500, multibyte),
       fail("HTTP 500: " + multibyte.substr(0, 1000))},
      {"invalid bytes replaced", ScriptedRecords::answer(404, "a\xff"), fail("HTTP 404: a\xEF\xBF\xBD")},
      {"empty error body", ScriptedRecords::answer(401, ""), fail("HTTP 401: ")},
      {"302 is not success", ScriptedRecords::answer(302, ""), fail("HTTP 302: ")},
      {"transport failure", std::unexpected(std::string("network: connection refused")), fail("network: connection refused")},
      {"body broke off", std::unexpected(std::string("read body: connection reset")), fail("read body: connection reset")},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    // Pushed directly instead of through queue(), since some rows hold a transport error and not a
    // response.
    s.answers.push_back(c.answer);
    auto r = meetings_api_request(s.port(), "home", "GET", "/api/meetings", std::nullopt);
    EXPECT_EQ(r.has_value(), c.expected.has_value()) << c.name;
    // Values and errors are compared only when both sides agree on success; a mismatch was already
    // reported above, and reading the wrong side of a Result must be avoided.
    if (r && c.expected) {
      // Comparing the dumped text makes key order count: z must still come before a.
      EXPECT_EQ(r->dump(), c.expected->dump()) << c.name;
    }
    if (!r && !c.expected) {
      EXPECT_EQ(r.error(), c.expected.error()) << c.name;
    }
  }
  for (const char* body : {"", "not json", "{\"a\":"}) {
    ScriptedRecords s;
    s.queue(200, body);
    auto r = meetings_api_request(s.port(), "home", "GET", "/api/meetings", std::nullopt);
    ASSERT_FALSE(r) << body;
    // rfind with position 0 tests for a prefix. The parser's own message follows it and is not
    // pinned, only required to be non-empty.
    EXPECT_EQ(r.error().rfind("parse JSON: ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("parse JSON: ").size());
  }
}

// DELETE /api/account runs under the owner's token, and the local purge follows a successful
// answer. The purge gets the owner id from the same OwnerToken that authorised the call.
TEST(MeetingsProxy, AccountDeletionPurgesTheOwnersLocalData) {
  {
    ScriptedRecords s;
    s.queue(200, R"({"deleted":true})");
    auto r = meetings_api_request(s.port(), "home", "delete", "/api/account", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ScriptedRecords::header(s.sent[0], "Authorization"), "Bearer tok-owner");
    EXPECT_EQ(s.purged, std::vector<std::string>{"owner-1"});
  }
  {
    ScriptedRecords s;
    // An answer without content counts as success too and must still trigger the purge.
    s.queue(204, "");
    ASSERT_TRUE(meetings_api_request(s.port(), "home", "DELETE", "/api/account", std::nullopt));
    EXPECT_EQ(s.purged, std::vector<std::string>{"owner-1"});
  }
  {
    ScriptedRecords s;
    // The account still exists after a failed deletion, so the local data must stay.
    s.queue(500, "boom");
    EXPECT_FALSE(meetings_api_request(s.port(), "home", "DELETE", "/api/account", std::nullopt));
    EXPECT_TRUE(s.purged.empty());
  }
  {
    ScriptedRecords s;
    s.queue(200, "{}");
    // The service has already deleted the account here, yet the caller gets an error because local
    // data may remain. The hook's text is replaced by kPurgeFailed.
    s.purge = fail("keyring locked");
    auto r = meetings_api_request(s.port(), "home", "DELETE", "/api/account", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPurgeFailed);
  }
  {
    // Other account requests never purge.
    ScriptedRecords s;
    ASSERT_TRUE(meetings_api_request(s.port(), "home", "DELETE", "/api/account/sessions/s-1", std::nullopt));
    EXPECT_TRUE(s.purged.empty());
    // Revoking one session is also a DELETE under /api/account but uses the ordinary token, so the
    // owner token depends on the exact path.
    EXPECT_EQ(ScriptedRecords::header(s.sent[0], "Authorization"), "Bearer tok-1");
  }
}

// Runs the hand-off on its own, before any meeting is created. One fixture is reused so that the
// counter shows which calls reached the hook.
TEST(MeetingsProxy, PrepareNextMeeting) {
  ScriptedRecords s;
  EXPECT_TRUE(prepare_next_meeting(s.port(), "home"));
  EXPECT_EQ(s.handoffs, 1);
  auto other = prepare_next_meeting(s.port(), "main");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kHomeOnly);
  // Still 1: the window is checked first, so main is refused without starting a hand-off.
  EXPECT_EQ(s.handoffs, 1);
  s.handoff = fail("session transition in progress");
  auto failed = prepare_next_meeting(s.port(), "home");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kHandoffFailed);
}

}  // namespace
}  // namespace virel::coach
