/*
 * Sends account deletion calls through account_deletion_api_request and checks what reaches the
 * service and what comes back. ScriptedRecords stands behind the port: it hands out tokens and the
 * re-authentication proof, answers from a queue, and records requests and purges. A call passes
 * the window, path and key checks first, then collects its credentials, is sent, and has its
 * answer parsed. Local data is purged only after an answer that reports completion, so a refused
 * call must leave the request list and the proof untouched.
 */
#include "coach/account_deletion.hpp"

#include <gtest/gtest.h>

#include "auth/identity.hpp"
#include "coach/meetings_proxy.hpp"
#include "records_fixture.hpp"

namespace virel::coach {
namespace {

using testing::ScriptedRecords;

// Sixteen characters, the shortest length accepted, with upper and lower case letters, digits, an
// underscore and a hyphen.
const std::string kKey = "abcdEFGH1234_-xy";

TEST(AccountDeletion, RequestsAndKeys) {
  struct Case {
    std::string window, method, path;
    std::optional<std::string> key;
    std::string expected;  // empty: sent
  };
  // The window is checked first, so even an unknown path from "main" gets the window text. The
  // method may be in lower case, but the path must match exactly, without a query or trailing
  // slash. Keys of 16 to 128 characters pass. The refused keys with a space or a dot are 16 long,
  // so only the character can be at fault. An empty key still counts as given. The literal with
  // the two-byte letter is split so that the digits after it do not join the hex escape.
  const std::vector<Case> cases = {
      {"home", "GET", "/api/account/deletion/preflight", std::nullopt, ""},
      {"home", "post", "/api/account/deletion/start", kKey, ""},
      {"home", "GET", "/api/account/deletion/status", std::nullopt, ""},
      {"home", "POST", "/api/account/deletion/resume", std::nullopt, ""},
      {"main", "GET", "/api/account/deletion/status", std::nullopt, kHomeOnly},
      {"main", "DELETE", "/nowhere", std::nullopt, kHomeOnly},
      {"home", "DELETE", "/api/account/deletion/start", kKey, "account deletion path not allowed: DELETE /api/account/deletion/start"},
      {"home", "GET", "/api/account/deletion/start", kKey, "account deletion path not allowed: GET /api/account/deletion/start"},
      {"home", "POST", "/api/account/deletion/status", std::nullopt, "account deletion path not allowed: POST /api/account/deletion/status"},
      {"home", "GET", "/api/account/deletion/status?x=1", std::nullopt,
       "account deletion path not allowed: GET /api/account/deletion/status?x=1"},
      {"home", "GET", "/api/account/deletion/preflight/", std::nullopt,
       "account deletion path not allowed: GET /api/account/deletion/preflight/"},
      {"home", "POST", "/api/account/deletion/start", std::nullopt, "Idempotency-Key is required only for deletion start"},
      {"home", "POST", "/api/account/deletion/start", "abc", "invalid Idempotency-Key"},
      {"home", "POST", "/api/account/deletion/start", std::string(15, 'a'), "invalid Idempotency-Key"},
      {"home", "POST", "/api/account/deletion/start", std::string(128, 'a'), ""},
      {"home", "POST", "/api/account/deletion/start", std::string(129, 'a'), "invalid Idempotency-Key"},
      {"home", "POST", "/api/account/deletion/start", "abcdefgh 1234567", "invalid Idempotency-Key"},
      {"home", "POST", "/api/account/deletion/start", "abcdefgh.1234567", "invalid Idempotency-Key"},
      {"home", "POST", "/api/account/deletion/start", "abcdefgh\xc3\xa9" "1234567", "invalid Idempotency-Key"},
      {"home", "GET", "/api/account/deletion/status", kKey, "Idempotency-Key is required only for deletion start"},
      {"home", "GET", "/api/account/deletion/preflight", "", "Idempotency-Key is required only for deletion start"},
  };
  for (const auto& c : cases) {
    // New for each case, so the counts of sent requests and taken proofs start at zero.
    ScriptedRecords s;
    auto r = account_deletion_api_request(s.port(), c.window, c.method, c.path, std::nullopt, c.key);
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.method << " " << c.path << ": " << r.error();
      EXPECT_EQ(s.sent.size(), 1u) << c.path;
    } else {
      ASSERT_FALSE(r) << c.method << " " << c.path;
      EXPECT_EQ(r.error(), c.expected) << c.method << " " << c.path;
      EXPECT_TRUE(s.sent.empty()) << c.path;
      // A refused call must not use up the proof, or the user would have to sign in again after a
      // mere mistake in the request.
      EXPECT_EQ(s.reauth_takes, 0) << c.path;
    }
  }
}

TEST(AccountDeletion, CredentialsAndHeaders) {
  {
    ScriptedRecords s;
    // The start is the one call here that carries a key and a re-authentication proof. It is
    // signed with the owner's token, not with the plain access token that the preflight uses.
    ASSERT_TRUE(account_deletion_api_request(s.port(), "home", "POST", "/api/account/deletion/start",
                                             Json{{"confirmed", true}, {"preflight_token", "p"}}, kKey));
    const auto& r = s.sent[0];
    EXPECT_EQ(r.url, "http://127.0.0.1:9/api/account/deletion/start");
    EXPECT_EQ(ScriptedRecords::header(r, "Authorization"), "Bearer tok-owner");
    EXPECT_EQ(ScriptedRecords::header(r, "Idempotency-Key"), kKey);
    EXPECT_EQ(ScriptedRecords::header(r, "X-Deletion-Reauth-Token"), "reauth-1");
    EXPECT_EQ(ScriptedRecords::header(r, "X-Client-Session"), std::nullopt);
    EXPECT_EQ(ScriptedRecords::header(r, "X-App-Secret"), std::nullopt);
    EXPECT_EQ(r.body, R"({"confirmed":true,"preflight_token":"p"})");
    // Compared with a default request: the deletion calls set no timeout of their own.
    EXPECT_EQ(r.timeout, http::Request{}.timeout);
  }
  {
    // The preflight needs only an access token; the others the recovery session.
    ScriptedRecords s;
    // Only the owner's session fails while the access token still works. The preflight therefore
    // goes through with tok-1, and status and resume stop with the owner's error.
    s.owner = fail("session transition in progress");
    ASSERT_TRUE(account_deletion_api_request(s.port(), "home", "GET", "/api/account/deletion/preflight", std::nullopt, std::nullopt));
    EXPECT_EQ(ScriptedRecords::header(s.sent[0], "Authorization"), "Bearer tok-1");
    EXPECT_EQ(ScriptedRecords::header(s.sent[0], "X-Deletion-Reauth-Token"), std::nullopt);
    for (const char* path : {"/api/account/deletion/status", "/api/account/deletion/resume"}) {
      // The common prefix "/api/account/deletion/" has 22 characters, so index 22 is the first
      // letter of the last segment: 's' for status, which needs GET, and 'r' for resume, which
      // needs POST.
      auto r = account_deletion_api_request(s.port(), "home", path[22] == 's' ? "GET" : "POST", path, std::nullopt, std::nullopt);
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error(), "session transition in progress") << path;
    }
    // Now the plain access token fails too, and the preflight returns the message of that token
    // error unchanged.
    s.token = std::unexpected(auth::TokenError{auth::TokenErrorKind::session, "not authenticated"});
    auto r = account_deletion_api_request(s.port(), "home", "GET", "/api/account/deletion/preflight", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not authenticated");
  }
}

TEST(AccountDeletion, ReauthenticationIsFreshAndTakenOnce) {
  struct Case {
    std::uint64_t age;
    bool accepted;
  };
  // The proof is stored at time 1000 and taken at 1000 + age. At 1300 it is still accepted, at
  // 1301 it is too old, so the limit of 300 is inclusive.
  for (const Case c : {Case{0, true}, Case{300, true}, Case{301, false}}) {
    auth::ReauthProofSlot slot;
    slot.store({"proof", 1000});
    ScriptedRecords s;
    auto port = s.port();
    // Replaces the scripted proof with a real slot, so that its own rules on age and single use
    // decide the outcome. The lambda holds references, which is fine because slot and c outlive
    // the port.
    port.take_reauth_token = [&slot, &c]() -> Result<std::string> {
      auto proof = slot.take_fresh(1000 + c.age);
      if (!proof) return fail(proof.error());
      return proof->id_token;
    };
    auto first = account_deletion_api_request(port, "home", "POST", "/api/account/deletion/start", std::nullopt, kKey);
    EXPECT_EQ(first.has_value(), c.accepted) << c.age;
    if (!c.accepted) {
      EXPECT_EQ(first.error(), "fresh reauthentication required");
      EXPECT_TRUE(s.sent.empty());
    }
    // Taken in any case: a second start right after needs a new re-authentication.
    EXPECT_FALSE(slot.peek()) << c.age;
    // Both an accepted and a too old proof have left the slot by now, so this call fails in every
    // case, for want of a proof.
    auto second = account_deletion_api_request(port, "home", "POST", "/api/account/deletion/start", std::nullopt, kKey);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "fresh reauthentication required");
  }
  // A start that fails at the service has used the proof up as well.
  ScriptedRecords s;
  // The scripted proof is handed out for the first start, which reaches the service and gets the
  // 503. The second start then fails before sending, with the text for a missing proof.
  s.queue(503, "busy");
  auto failed = account_deletion_api_request(s.port(), "home", "POST", "/api/account/deletion/start", std::nullopt, kKey);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP 503: busy");
  auto again = account_deletion_api_request(s.port(), "home", "POST", "/api/account/deletion/start", std::nullopt, kKey);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "fresh reauthentication required");
}

TEST(AccountDeletion, PurgeOnlyOnCompletedCompleted) {
  struct Case {
    std::string method, path, answer;
    bool purges;
    std::string error;
  };
  // Both members must be exactly "completed", in lower case, and belong to an object; their order
  // and extra members do not matter. The preflight runs without an owner session, so the same
  // answer there has no owner to purge for and becomes an error.
  const std::vector<Case> cases = {
      {"GET", "/api/account/deletion/status", R"({"state":"completed","outcome":"completed"})", true, ""},
      {"POST", "/api/account/deletion/resume", R"({"outcome":"completed","state":"completed","x":1})", true, ""},
      {"GET", "/api/account/deletion/status", R"({"state":"completed","outcome":"failed"})", false, ""},
      {"GET", "/api/account/deletion/status", R"({"state":"running","outcome":"completed"})", false, ""},
      {"GET", "/api/account/deletion/status", R"({"state":"Completed","outcome":"completed"})", false, ""},
      {"GET", "/api/account/deletion/status", R"({"state":"completed"})", false, ""},
      {"GET", "/api/account/deletion/status", R"(["completed","completed"])", false, ""},
      {"GET", "/api/account/deletion/preflight", R"({"state":"completed","outcome":"completed"})", false,
       "account deletion owner unavailable"},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    s.queue(200, c.answer);
    auto r = account_deletion_api_request(s.port(), "home", c.method, c.path, std::nullopt, std::nullopt);
    // The list must hold the owner exactly once or be empty, so a purge done twice fails as well.
    EXPECT_EQ(s.purged, c.purges ? std::vector<std::string>{"owner-1"} : std::vector<std::string>{}) << c.answer;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Both sides are dumped from parsed JSON, so spacing does not count. The caller gets the
      // service's answer whole, extra members included, even when a purge was done.
      EXPECT_EQ(r->dump(), Json::parse(c.answer).dump());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  ScriptedRecords s;
  s.queue(200, R"({"state":"completed","outcome":"completed"})");
  // The service reports completion but the local purge fails. The caller must get the purge error,
  // not the completed answer, since data is still on the machine.
  s.purge = fail("journal busy");
  auto r = account_deletion_api_request(s.port(), "home", "GET", "/api/account/deletion/status", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPurgeFailed);
}

TEST(AccountDeletion, Results) {
  struct Case {
    Result<http::Response> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {ScriptedRecords::answer(409, std::string(600, 'e')), "HTTP 409: " + std::string(500, 'e')},
      {std::unexpected(std::string("network: timed out")), "network: timed out"},
      {ScriptedRecords::answer(204, ""), "parse JSON: "},
      {ScriptedRecords::answer(200, "<html>"), "parse JSON: "},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    // Put straight into the list because a case can be a transport error as well as a response.
    s.answers.push_back(c.answer);
    auto r = account_deletion_api_request(s.port(), "home", "GET", "/api/account/deletion/status", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    // Only the start is compared, because the JSON parser's own wording follows "parse JSON: ". An
    // empty 204 body ends there too, as the call expects JSON with a success status.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace virel::coach
