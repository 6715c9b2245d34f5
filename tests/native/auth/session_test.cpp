// Access-token refresh and the session command against the identity server of the service
// stand-in: single-flight refresh, the transient-versus-session failure table with the user's
// texts, background writes of the refreshed bundle, userinfo, and every branch of auth_session.
#include <gtest/gtest.h>

#include <thread>

#include "auth/access_token.hpp"
#include "auth/session.hpp"
#include "auth_test_support.hpp"
#include "identity_standin.hpp"

namespace virel::auth {
namespace {

using nlohmann::json;
using testing::IdentityStandIn;
using testing::LogCapture;
using testing::RecordingStore;

// What token_failure_message returns for a transient failure, whatever its cause. A session
// failure shows its own message instead.
constexpr const char* kTransientText = "Сервер временно недоступен. Попробуйте ещё раз.";

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new IdentityStandIn();
    // The start error is kept because it is checked later, in SetUp, where each test can report
    // it. An empty string means the server started.
    start_error_ = new std::string(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;  // stops the stand-in
    delete start_error_;
  }

  void SetUp() override {
    ASSERT_EQ(*start_error_, "") << "service stand-in";
    // The server outlives a single test, so its state is cleared here. The request counts the
    // tests compare are absolute and would otherwise include earlier traffic.
    server_->reset();
    // Code under test reads this clock instead of the system one. It stays at the stored second
    // until a test moves it, which makes boundary cases such as 60 against 61 seconds exact.
    clock_.now->store(unix_time_secs());
    // The context shares store_ with the fixture, so a test can inject store failures and read
    // entries without going through the context's cache.
    ctx_ = std::make_unique<AuthContext>(AuthContext::Options{IdentityConfig{server_->realm()}, store_, clock_.fn()});
  }
  void TearDown() override {
    // Background token writes and warm-up refreshes may still be running when a test body ends, so
    // they are waited for before the context goes away. The pointer is null when SetUp stopped at
    // its first assertion, since TearDown still runs then.
    if (ctx_) ctx_->wait_background();
  }

  std::uint64_t now() const { return clock_.now->load(); }
  IdentityStandIn& server() { return *server_; }
  AuthContext& ctx() { return *ctx_; }

  // A stored session of `sub` at the stand-in whose access token expires `left` seconds from now.
  TokenBundle sign_in(const std::string& sub, std::int64_t left, std::optional<std::string> id_token = std::nullopt,
                      const json& claims = json::object()) {
    // The server issues these tokens and accepts them. The expiry stored below is chosen
    // separately through `left`, so a token can be stale for the client while the server still
    // knows its refresh token.
    auto session = server().add_session(sub, claims);
    // The sum is done in signed arithmetic so that a negative `left` gives a time in the past.
    // With now at 1000 and left 60, the expiry is 1060.
    TokenBundle b{session["access_token"].get<std::string>(), session["refresh_token"].get<std::string>(),
                  static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) + left), std::move(id_token)};
    // EXPECT is used because ASSERT returns without a value and cannot appear in a function that
    // returns a bundle.
    EXPECT_TRUE(ctx().tokens().persist_token_bundle(b));
    return b;
  }

  // What the next start of the program would read from the credential store.
  std::optional<TokenBundle> stored() {
    // A new TokenStore starts with an empty cache, so the result shows what was really written and
    // not what ctx() remembers.
    TokenStore next_start(store_);
    auto read = next_start.read_token_bundle();
    // A failed read and an empty store both come back as nullopt. A test that has to tell them
    // apart must look at the store itself.
    return read ? *read : std::nullopt;
  }

  // Both counters run from the last server reset, so a test that resets inside a loop counts each
  // round on its own.
  std::size_t token_requests() { return server().count(IdentityStandIn::kTokenPath); }
  std::size_t userinfo_requests() { return server().count(IdentityStandIn::kUserinfoPath); }

  // AuthSessionTest inherits these statics together with the suite set-up, so both pointers are
  // assigned anew when that suite starts.
  static IdentityStandIn* server_;
  static std::string* start_error_;
  // Declared before ctx_, and therefore destroyed after it.
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  testing::FakeClock clock_;
  std::unique_ptr<AuthContext> ctx_;
};

IdentityStandIn* SessionTest::server_ = nullptr;
std::string* SessionTest::start_error_ = nullptr;

// ---- access token ------------------------------------------------------------------------------

TEST_F(SessionTest, FreshTokenIsHandedOutWithoutARequest) {
  // With 61 seconds left the token is still handed out as it is. This is the smallest remaining
  // time that needs no refresh, and the next test covers the other side at 60.
  auto b = sign_in("u", 61);
  auto token = current_access_token(ctx());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, b.access_token);
  EXPECT_EQ(token_requests(), 0u);
}

// The limit is inclusive: a token with exactly 60 seconds left already counts as stale.
TEST_F(SessionTest, SixtySecondsLeftRefreshes) {
  auto b = sign_in("u", 60);
  auto token = current_access_token(ctx());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_NE(*token, b.access_token);
  EXPECT_EQ(token_requests(), 1u);
  auto sent = server().requests(IdentityStandIn::kTokenPath)[0];
  // The whole form body is compared, so a change in field order or an added field fails here. The
  // client identifies itself by client_id alone, and the checks below make sure no credentials
  // travel in headers.
  EXPECT_EQ(sent["body"], "grant_type=refresh_token&client_id=virel-assistant-desktop&refresh_token=" + *b.refresh_token);
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent["headers"].contains("Authorization"));
  EXPECT_FALSE(sent["headers"].contains("X-App-Secret"));
}

// An empty store is a session failure, not a transient one, since trying again cannot help until
// somebody signs in.
TEST_F(SessionTest, NobodySignedInFailsAtOnceWithoutRequest) {
  auto token = current_access_token(ctx());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, TokenErrorKind::session);
  EXPECT_EQ(token.error().message, "not authenticated");
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(SessionTest, ConcurrentCallersWithAnExpiringTokenShareOneRefresh) {
  sign_in("u", 10);
  // Hold the refresh open long enough for every caller to find the stale token.
  server().fault({{"path", IdentityStandIn::kTokenPath}, {"stall_ms", 400}, {"times", 1}});
  constexpr int kCallers = 16;
  // Each slot starts as an error, so a thread that never stored its result fails the success check
  // below.
  std::vector<TokenResult> results(kCallers, std::unexpected(TokenError{TokenErrorKind::session, "not run"}));
  std::vector<std::thread> threads;
  // The index is captured by value and each thread writes only its own element, so the vector
  // needs no lock. The join makes the results visible to the checks.
  for (int i = 0; i < kCallers; ++i) threads.emplace_back([&, i] { results[i] = current_access_token(ctx()); });
  for (auto& t : threads) t.join();

  // One caller sends the request and the other fifteen wait for it, then take the new token from
  // the cache.
  EXPECT_EQ(token_requests(), 1u);
  ASSERT_TRUE(results[0]) << results[0].error().message;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, *results[0]);
  }
  // The refreshed bundle reaches the credential store in the background.
  ctx().wait_background();
  auto saved = stored();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, *results[0]);
  // Equality of the whole bundle shows that the write carried the refresh token and expiry as
  // well, not just the access token.
  EXPECT_EQ(saved, ctx().tokens().cached());
}

TEST_F(SessionTest, CallersQueuedBehindAFailedRefreshShareItsFailure) {
  sign_in("u", 10);
  // A slow failing identity server: every caller finds the stale token while the first refresh
  // is out, and each would otherwise send its own request after it, one after another.
  server().fault({{"path", IdentityStandIn::kTokenPath}, {"stall_ms", 400}, {"status", 503}, {"body", "down"}});
  // If each caller sent its own request in turn, six stalls of 400 ms would add up to 2.4 seconds.
  // The fault has no `times`, so a second request would fail as well and show up in the count.
  constexpr int kCallers = 6;
  // Here the slots start as a success holding the text "not run", the reverse of the test above,
  // because every caller is expected to fail.
  std::vector<TokenResult> results(kCallers, TokenResult("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) threads.emplace_back([&, i] { results[i] = current_access_token(ctx()); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(token_requests(), 1u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (TokenError{TokenErrorKind::transient, "refresh failed: refresh endpoint 503 Service Unavailable: down"}));
  }
  // A call that starts after the failure tries again.
  server().clear_faults();
  // The shared failure is handed only to callers that were already waiting. It is not remembered,
  // so this call sends the second request and succeeds.
  auto later = current_access_token(ctx());
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(token_requests(), 2u);
}

// Covers the race in which the session is removed after the refresh request has left but before
// its reply is applied. Storing the reply then would sign the user back in.
TEST_F(SessionTest, RemovalDuringAnInFlightRefreshStaysRemoved) {
  sign_in("u", 10);
  server().fault({{"path", IdentityStandIn::kTokenPath}, {"stall_ms", 600}, {"times", 1}});
  TokenResult refreshed("not run");
  std::thread refresher([&] { refreshed = current_access_token(ctx()); });
  // Without this wait the removal could run before the refresher reads the bundle, and the test
  // would pass without reaching the race.
  server().wait_for(IdentityStandIn::kTokenPath, 1);  // the refresh request is out
  ASSERT_TRUE(clear_stored_session(ctx()));           // sign-out, or a rejected token
  refresher.join();

  ASSERT_FALSE(refreshed);
  // The server did answer with new tokens, yet the caller gets the same error as when nobody is
  // signed in, and the reply is discarded.
  EXPECT_EQ(refreshed.error(), (TokenError{TokenErrorKind::session, "not authenticated"}));
  ctx().wait_background();
  EXPECT_FALSE(ctx().tokens().cached());
  // The raw store is checked too, because a part left behind without its kc-tokens entry would not
  // show up in stored().
  EXPECT_TRUE(store_->memory->snapshot().empty());
  EXPECT_FALSE(stored()) << "the next start finds nobody signed in";
  EXPECT_EQ(current_access_token(ctx()).error().message, "not authenticated");
  EXPECT_EQ(token_requests(), 1u);

  // Sign-out holds the token lock itself while it removes the session.
  sign_in("u", 3600);
  {
    // clear_stored_session has to work while its caller already holds token_lock(). If it tried to
    // take an ordinary mutex again on this thread, the test would hang here.
    std::lock_guard held(ctx().token_lock());
    ASSERT_TRUE(clear_stored_session(ctx()));
  }
  EXPECT_FALSE(stored());
}

// Quitting while a refresh waits on a stalled identity server: the exit cancels the refresh
// instead of waiting out its time-out, refuses new ones, and still flushes the token write.
TEST_F(SessionTest, ExitCancelsARefreshInFlightAndFlushesOnlyTheTokenWrite) {
  auto b = sign_in("u", 10);
  // The stall of 15 seconds is longer than the 10 second deadline given to the flush. The refresh
  // can therefore end in time only by being cancelled, not by the server answering.
  server().fault({{"path", IdentityStandIn::kTokenPath}, {"stall_ms", 15000}, {"times", 1}});
  TokenResult refreshed("not run");
  std::thread refresher([&] { refreshed = current_access_token(ctx()); });
  server().wait_for(IdentityStandIn::kTokenPath, 1);  // the refresh request is out
  ctx().tokens().schedule_persist();                   // a token write still pending at exit
  EXPECT_TRUE(flush_session_state(ctx(), std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  refresher.join();

  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, TokenErrorKind::transient);
  // A cancelled request counts as transient, which keeps the session. Classing it as a session
  // failure would sign the user out for quitting at the wrong moment.
  EXPECT_EQ(refreshed.error().message, "refresh failed: refresh request: network: cancelled");
  auto later = current_access_token(ctx());
  ASSERT_FALSE(later);
  // The exit state lasts after the flush. This call is refused before anything is sent, so the
  // request count stays at 1.
  EXPECT_EQ(later.error().message, "refresh failed: refresh request: the program is exiting");
  EXPECT_EQ(token_requests(), 1u);
  auto saved = stored();
  ASSERT_TRUE(saved) << "the session survives for the next start";
  // The cancelled refresh changed nothing, so the pending write saved the bundle with its old
  // refresh token.
  EXPECT_EQ(saved->refresh_token, b.refresh_token);
}

TEST_F(SessionTest, RefreshReplyRules) {
  auto b = sign_in("u", 0, "old-id-token");
  // The two scripted replies are used in order, one for each refresh. The third refresh finds the
  // script used up and gets the server's ordinary reply.
  server().script("token", json::array({{{"omit", {"refresh_token", "id_token", "expires_in"}}},
                                        {{"set", {{"id_token", ""}, {"expires_in", 0}}}}}));
  ASSERT_TRUE(current_access_token(ctx()));
  auto first = *ctx().tokens().cached();
  // No new refresh token: the current one is kept; no ID token: the old one is kept; no
  // expires_in: 300 s.
  EXPECT_EQ(first.refresh_token, b.refresh_token);
  EXPECT_EQ(first.id_token, "old-id-token");
  EXPECT_EQ(first.expires_at, now() + 300);

  // The first reply left the token 300 seconds, and moving the clock by 241 leaves 59, just under
  // the 60 second limit, so the next call refreshes.
  clock_.now->store(now() + 241);  // 59 s left
  ASSERT_TRUE(current_access_token(ctx()));  // the kept refresh token still works
  auto second = *ctx().tokens().cached();
  EXPECT_EQ(second.id_token, "old-id-token");  // an empty id_token keeps it too
  EXPECT_EQ(second.expires_at, now());         // expires_in 0: stale at once
  // The second reply omits nothing, so its new refresh token replaces the one kept from sign-in.
  EXPECT_NE(second.refresh_token, b.refresh_token);

  // The second reply expired at once, which makes this call the third refresh without moving the
  // clock.
  ASSERT_TRUE(current_access_token(ctx()));
  EXPECT_EQ(token_requests(), 3u);
  // A stand-in ID token arrives on the third refresh.
  EXPECT_TRUE(decode_id_token(*ctx().tokens().cached()->id_token, true, ctx().identity(), now()));
}

// One row of the refresh failure table. A fault breaks the connection or replaces the HTTP answer,
// while a script alters the identity server's own reply. A null value means that side is left
// alone.
struct FailureCase {
  std::string name;
  json fault;   // core fault on the token path (empty: none)
  json script;  // identity script reply (empty: none)
  // When true, the stored refresh token is replaced by one the server never issued, so the server
  // itself answers 400 unless a fault overrides it.
  bool unknown_refresh_token;
  TokenErrorKind kind;
  std::string message_prefix;
};

// Dropped connections, broken bodies, 408, 429 and 5xx are transient. Other 4xx answers and a 2xx
// without a usable token end the session. For an endless body the status still decides: 400 is a
// session failure even when read in part, but 200 is transient because the tokens never arrived
// whole.
TEST_F(SessionTest, RefreshFailureTable) {
  // Far longer than the 700 byte limit checked below, so the test fails if an error body is quoted
  // in full.
  const std::string big(5000, 'x');
  FailureCase cases[] = {
      {"dropped connection", {{"drop", true}}, nullptr, false, TokenErrorKind::transient, "refresh failed: refresh request: network: "},
      {"body broken off", {{"break_body", true}}, nullptr, false, TokenErrorKind::transient, "refresh failed: refresh body: "},
      {"503", {{"status", 503}, {"body", "down"}}, nullptr, false, TokenErrorKind::transient,
       "refresh failed: refresh endpoint 503 Service Unavailable: down"},
      {"500", {{"status", 500}, {"body", "oops"}}, nullptr, false, TokenErrorKind::transient,
       "refresh failed: refresh endpoint 500 Internal Server Error: oops"},
      {"408", {{"status", 408}}, nullptr, false, TokenErrorKind::transient, "refresh failed: refresh endpoint 408 Request Timeout: "},
      {"429", {{"status", 429}}, nullptr, false, TokenErrorKind::transient, "refresh failed: refresh endpoint 429 Too Many Requests: "},
      {"refused refresh token", nullptr, nullptr, true, TokenErrorKind::session,
       R"(refresh failed: refresh endpoint 400 Bad Request: {"error": "invalid_grant", "error_description": "Token is not active"})"},
      {"401", {{"status", 401}, {"body", "no"}}, nullptr, false, TokenErrorKind::session, "refresh failed: refresh endpoint 401 Unauthorized: no"},
      {"error body quoting the refresh token", {{"status", 400}, {"body", R"({"error":"invalid_grant","token":"rt-nobody-knows"})"}},
       nullptr, true, TokenErrorKind::session,
       R"(refresh failed: refresh endpoint 400 Bad Request: {"error":"invalid_grant","token":"[redacted]"})"},
      {"404", {{"status", 404}}, nullptr, false, TokenErrorKind::session, "refresh failed: refresh endpoint 404 Not Found: "},
      {"2xx not JSON", nullptr, json::array({{{"status", 200}, {"body", "<html>"}}}), false, TokenErrorKind::session,
       "refresh failed: parse response: token JSON: "},
      {"2xx without access_token", nullptr, json::array({{{"omit", {"access_token"}}}}), false, TokenErrorKind::session,
       "refresh failed: parse response: missing access_token"},
      {"huge error body is capped", {{"status", 502}, {"body", big}}, nullptr, false, TokenErrorKind::transient,
       "refresh failed: refresh endpoint 502 Bad Gateway: xxxx"},
      {"endless error body is read only in part", {{"status", 400}, {"endless", true}}, nullptr, false,
       TokenErrorKind::session, "refresh failed: refresh endpoint 400 Bad Request: xxxx"},
      {"endless 2xx body", {{"status", 200}, {"endless", true}}, nullptr, false, TokenErrorKind::transient,
       "refresh failed: refresh body: the answer is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults without `times` stay on, so each row begins by clearing those of the row before.
    server().reset();
    ctx().tokens().empty_cache();
    TokenBundle b = sign_in("u", 30);
    if (c.unknown_refresh_token) {
      b.refresh_token = "rt-nobody-knows";
      // Persisting again updates both the cache and the store, so the refresh sends the unknown
      // token.
      ASSERT_TRUE(ctx().tokens().persist_token_bundle(b));
    }
    if (!c.fault.is_null()) {
      // The row is const, so the path is added to a copy.
      json f = c.fault;
      f["path"] = IdentityStandIn::kTokenPath;
      server().fault(f);
    }
    if (!c.script.is_null()) server().script("token", c.script);

    auto token = current_access_token(ctx());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, c.kind);
    EXPECT_TRUE(token.error().message.starts_with(c.message_prefix)) << token.error().message;
    // The prefix check alone would accept a message that goes on for the whole body. This bounds
    // its length.
    EXPECT_LT(token.error().message.size(), 700u) << "quoted bodies are capped";
    // Only the text shown to the user is checked here: the general sentence for a transient
    // failure, the detailed message for a session failure.
    EXPECT_EQ(token_failure_message(token.error()),
              c.kind == TokenErrorKind::transient ? std::string(kTransientText) : token.error().message);
    // A failed refresh changes nothing.
    EXPECT_EQ(ctx().tokens().cached(), b);
    EXPECT_EQ(stored(), b);
  }
}

TEST_F(SessionTest, FailuresBeforeAnyRequest) {
  // Stale bundle without a refresh token.
  ASSERT_TRUE(ctx().tokens().persist_token_bundle({"at", std::nullopt, now(), std::nullopt}));
  // The bundle expires right now and has no refresh token, so there is nothing to send and only a
  // new sign-in can help.
  auto token = current_access_token(ctx());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, TokenErrorKind::session);
  EXPECT_EQ(token.error().message, "session expired (no refresh token)");

  // The credential store cannot be read: transient, the session stays.
  AuthContext other({IdentityConfig{server().realm()}, store_, clock_.fn()});
  // The failure is injected on a second context because ctx() already holds the bundle in its
  // cache and would not need to read the store.
  store_->fail_on("read kc-tokens");
  token = current_access_token(other);
  store_->clear_failures();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, TokenErrorKind::transient);
  // The message keeps the store's own text for the log, while the user sees only the general
  // sentence checked next.
  EXPECT_EQ(token.error().message, "чтение сессии: store says no (read kc-tokens)");
  EXPECT_EQ(token_failure_message(token.error()), kTransientText);

  // An identity server reached over plain http on a non-loopback host is never sent a token.
  AuthContext remote({IdentityConfig{"http://id.example.test/realms/virel"}, store_, clock_.fn()});
  ASSERT_TRUE(remote.tokens().persist_token_bundle({"at", "rt", now(), std::nullopt}));
  token = current_access_token(remote);
  ASSERT_FALSE(token);
  // The refusal is transient, so a wrong server address does not cost the user the stored session.
  EXPECT_EQ(token.error().kind, TokenErrorKind::transient);
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(SessionTest, UnreachableIdentityServerIsTransient) {
  sign_in("u", 0);
  // This context shares the store but not the cache, so it finds the bundle written by sign_in and
  // tries to refresh it at a port that refuses connections.
  AuthContext dead(
      {IdentityConfig{"http://127.0.0.1:" + std::to_string(virel::testing::refused_port()) + "/realms/virel"}, store_,
       clock_.fn()});
  auto token = current_access_token(dead);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, TokenErrorKind::transient);
  EXPECT_TRUE(token.error().message.starts_with("refresh failed: refresh request: network: ")) << token.error().message;
}

TEST_F(SessionTest, FailedBackgroundWriteIsRetriedOnNextTokenUse) {
  LogCapture logs;
  auto b = sign_in("u", 0);
  // Set after sign_in, whose own write uses the same entry and has to succeed. From here the
  // background write of the refreshed bundle fails at its first part.
  store_->fail_on("write kc-tokens-0");
  auto token = current_access_token(ctx());
  ASSERT_TRUE(token);  // the caller never waits for, nor fails by, the store write
  ctx().wait_background();
  // The failed write leaves this flag set, and the next token use reads it as a request to write
  // again. Until then the new token exists only in memory.
  EXPECT_TRUE(ctx().tokens().write_retry_pending());
  EXPECT_TRUE(logs.contains("persist_cache_snapshot: запись keychain не удалась: "));
  EXPECT_EQ(ctx().tokens().cached()->access_token, *token);

  store_->clear_failures();
  // The token is fresh, so this call sends no request, but it starts the pending write again. The
  // count below is still the 1 from the first refresh.
  ASSERT_EQ(current_access_token(ctx()), token);  // fresh path, no request
  ctx().wait_background();
  EXPECT_EQ(token_requests(), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->access_token, *token);
  EXPECT_FALSE(ctx().tokens().write_retry_pending());
}

// ---- userinfo ----------------------------------------------------------------------------------

TEST_F(SessionTest, FetchUserinfo) {
  auto session = server().add_session("u-7", {{"name", "Ира"}, {"email_verified", true}});
  std::string access = session["access_token"];
  auto user = fetch_userinfo(ctx(), access);
  ASSERT_TRUE(user) << user.error().message;
  // Missing claims are written as null and not left out, and the field order is fixed. The later
  // tests build their expected text with auth_user_json, so the format itself is pinned here.
  EXPECT_EQ(auth_user_json(*user),
            R"({"sub":"u-7","name":"Ира","email":null,"email_verified":true,"preferred_username":null,"picture":null})");
  EXPECT_EQ(server().requests(IdentityStandIn::kUserinfoPath)[0]["headers"]["Authorization"], "Bearer " + access);

  // `rejected` separates an answer that condemns the token from an outage. It is true for 401, 403
  // and a 2xx whose JSON cannot be used, and false for network errors, 429, 5xx and an oversized
  // 2xx body.
  struct Case {
    std::string name;
    json fault;
    json script;
    std::string prefix;
    bool rejected;
  } cases[] = {
      {"unknown token", nullptr, nullptr, R"(userinfo 401 Unauthorized: {"error": "invalid_token")", true},
      {"403", {{"status", 403}, {"body", "no"}}, nullptr, "userinfo 403 Forbidden: no", true},
      {"503", {{"status", 503}, {"body", "later"}}, nullptr, "userinfo 503 Service Unavailable: later", false},
      {"429", {{"status", 429}}, nullptr, "userinfo 429 Too Many Requests: ", false},
      {"599", {{"status", 599}}, nullptr, "userinfo 599 <unknown status code>: ", false},
      // (a dropped reused connection is retried once by the client, so the fault stays on)
      {"dropped", {{"drop", true}, {"times", 5}}, nullptr, "userinfo request: network: ", false},
      {"no sub", nullptr, json::array({{{"omit", {"sub"}}}}), "userinfo parse: ", true},
      {"wrong type", nullptr, json::array({{{"set", {{"email_verified", "yes"}}}}}), "userinfo parse: ", true},
      {"trailing text", nullptr, json::array({{{"body", R"({"sub":"u"} x)"}}}), "userinfo parse: ", true},
      {"key twice", nullptr, json::array({{{"body", R"({"sub":"u","sub":"v"})"}}}), "userinfo parse: ", true},
      {"endless 2xx body", {{"status", 200}, {"endless", true}}, nullptr,
       "userinfo body: the answer is larger than 1048576 bytes", false},
      {"endless 401 body", {{"status", 401}, {"endless", true}}, nullptr, "userinfo 401 Unauthorized: xxxx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      json f = c.fault;
      f["path"] = IdentityStandIn::kUserinfoPath;
      // One failure is enough unless the row asks for more, as the dropped connection does.
      if (!f.contains("times")) f["times"] = 1;
      server().fault(f);
    }
    if (!c.script.is_null()) server().script("userinfo", c.script);
    // The row's name picks the token here, so renaming "unknown token" would send the valid one
    // and the row would fail.
    auto result = fetch_userinfo(ctx(), c.name == "unknown token" ? std::string("at-unknown") : access);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(c.prefix)) << result.error().message;
    EXPECT_EQ(result.error().rejected, c.rejected);
    // Removes what a row did not use up, such as the rest of the five drops, before the next row
    // sends its request.
    server().clear_faults();
  }
}

// ---- auth_session ------------------------------------------------------------------------------

class AuthSessionTest : public SessionTest {
 protected:
  // Folds both outcomes into one string, so a test can compare JSON, "null" or an error text in
  // the same way.
  std::string answer(std::string_view label = "home") {
    auto r = auth_session_json(ctx(), label);
    return r ? *r : "error: " + r.error();
  }
  std::string id_token_for(const std::string& sub, std::uint64_t exp) {
    auto claims = testing::good_claims(server().realm(), sub);
    claims["exp"] = exp;
    claims["name"] = "N";
    return testing::make_id_token(claims);
  }
  static std::string user_json(const std::string& sub, const char* name = nullptr) {
    AuthUser u{sub};
    if (name) u.name = name;
    return auth_user_json(u);
  }
};

TEST_F(AuthSessionTest, OnlyTheHomeWindowMayAsk) {
  EXPECT_EQ(answer("main"), "error: unauthorized: home window only");
}

TEST_F(AuthSessionTest, NothingStoredIsNullWithoutTraffic) {
  LogCapture logs;
  EXPECT_EQ(answer(), "null");
  EXPECT_EQ(token_requests() + userinfo_requests(), 0u);
  // Being signed out is a normal state, so it must leave no line in the log from this command.
  for (auto& line : logs.lines()) EXPECT_EQ(line.find("home_commands"), std::string::npos) << line;
}

// A store that cannot be read now (a locked keyring, no secret service) is a store error with a
// warning in the log, never a quiet "nobody signed in"; the warning carries no secret.
TEST_F(AuthSessionTest, UnreadableStoreRejectsWithItsTextAndWarns) {
  // Both tokens contain "secret-", so one search through the log lines finds a leak of either.
  ASSERT_TRUE(ctx().tokens().persist_token_bundle({"secret-access-token", "secret-refresh-token", unix_time_secs() + 600,
                                                   std::nullopt}));
  struct Case {
    const char* op;
    const char* text;
  } cases[] = {
      {"read kc-tokens", "error: чтение сессии: store says no (read kc-tokens)"},
      {"read kc-tokens-0", "error: чтение сессии (часть 0): store says no (read kc-tokens-0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // A fresh start: nothing cached.
    AuthContext fresh(AuthContext::Options{IdentityConfig{server_->realm()}, store_, clock_.fn()});
    // Drops the failure of the previous row, which could otherwise stop the read at kc-tokens
    // before part 0 is reached.
    store_->clear_failures();
    store_->fail_on(c.op);
    LogCapture logs;
    auto r = auth_session_json(fresh, "home");
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.text);
    EXPECT_TRUE(logs.contains("auth_session: credential store error — session not restored"));
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
      if (line.find("session not restored") != std::string::npos) {
        EXPECT_TRUE(line.starts_with("WARN")) << line;
      }
    }
  }
  store_->clear_failures();
}

TEST_F(AuthSessionTest, CachedUserAnswersAtOnceAndWarmUpRefreshes) {
  auto b = sign_in("u", 5);  // stale: the warm-up refreshes it
  // The entry belongs to another token and is 10000 seconds old, yet it is the answer. This first
  // look at the cache checks neither age nor token, unlike the later one, which has a limit of 599
  // seconds.
  ctx().identity_cache().replace({AuthUser{"cached"}, "some-older-token", now() - 10000});
  EXPECT_EQ(answer(), user_json("cached"));
  ctx().wait_background();
  EXPECT_EQ(token_requests(), 1u);
  // The answer did not wait for this refresh, which ran in the background and is visible only
  // after wait_background.
  EXPECT_NE(ctx().tokens().cached()->access_token, b.access_token);
  EXPECT_EQ(userinfo_requests(), 0u);
}

TEST_F(AuthSessionTest, StoredIdTokenNamesTheUserEvenWhenExpired) {
  // The ID token expired in 1970, but it is used only to name the user. The access token has an
  // hour left, so the warm-up has nothing to refresh either.
  sign_in("u", 3600, id_token_for("u", 5));
  EXPECT_EQ(answer(), user_json("u", "N"));
  ctx().wait_background();
  EXPECT_EQ(token_requests() + userinfo_requests(), 0u);
  EXPECT_FALSE(ctx().identity_cache().get());  // step 3 never writes the cache
}

TEST_F(AuthSessionTest, WarmUpFailuresAreOnlyLogged) {
  LogCapture logs;
  sign_in("u", 5, id_token_for("u", 5));
  server().fault({{"path", IdentityStandIn::kTokenPath}, {"status", 503}, {"times", 1}});
  // The stored ID token gives the answer before the warm-up fails, so the caller never sees the
  // 503.
  EXPECT_EQ(answer(), user_json("u", "N"));
  ctx().wait_background();
  EXPECT_TRUE(logs.contains("WARN virel_assistant_lib::home_commands auth_session warm: transient (refresh failed: "
                            "refresh endpoint 503 Service Unavailable: ) — сессию держим"));
  EXPECT_TRUE(stored());
}

TEST_F(AuthSessionTest, TransientTokenFailureKeepsSessionAndAnswersNull) {
  LogCapture logs;
  auto b = sign_in("u", 5);  // no ID token, nothing cached
  server().fault({{"path", IdentityStandIn::kTokenPath}, {"status", 503}, {"times", 1}});
  // The caller gets the same null as when nobody is signed in. Only the log line and the bundle
  // still in the store show the difference.
  EXPECT_EQ(answer(), "null");
  EXPECT_TRUE(logs.contains("auth_session: transient token failure (refresh failed: refresh endpoint 503 "
                            "Service Unavailable: ) — keeping session"));
  EXPECT_EQ(stored(), b);
}

TEST_F(AuthSessionTest, RejectedRefreshSignsOut) {
  LogCapture logs;
  auto b = sign_in("u", 5);
  // The server never issued this refresh token and answers 400, which is a session failure and so
  // leads to sign-out.
  b.refresh_token = "rt-revoked";
  ASSERT_TRUE(ctx().tokens().persist_token_bundle(b));
  EXPECT_EQ(answer(), "null");
  EXPECT_TRUE(logs.contains("INFO virel_assistant_lib::home_commands auth_session: token invalid (refresh failed: "
                            "refresh endpoint 400 Bad Request: "));
  EXPECT_FALSE(stored());
  // stored() would also be empty after a failed read, so the raw store is checked to prove the
  // entries are gone.
  EXPECT_TRUE(store_->memory->snapshot().empty());
  EXPECT_FALSE(ctx().tokens().cached());
  EXPECT_EQ(answer(), "null");  // and stays signed out without traffic
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(AuthSessionTest, UserinfoNamesTheUserAndIsCached) {
  sign_in("u", 3600, std::nullopt, {{"name", "From userinfo"}});
  EXPECT_EQ(answer(), user_json("u", "From userinfo"));
  auto entry = ctx().identity_cache().get();
  ASSERT_TRUE(entry);
  // The time comes from the context's clock, and the age limit on later use is measured from it.
  EXPECT_EQ(entry->obtained_at, now());
  EXPECT_EQ(answer(), user_json("u", "From userinfo"));  // from the cache in step 3
  ctx().wait_background();
  // The second answer came from the identity cache, and the warm-up has finished by now, so a
  // single request has served both calls.
  EXPECT_EQ(userinfo_requests(), 1u);
}

TEST_F(AuthSessionTest, IdTokenFromTheRefreshIsUsedAndCached) {
  // The stored ID token names another issuer and does not decode; the refresh brings a good one.
  auto bad = testing::make_id_token(testing::good_claims("https://elsewhere/realms/x", "u"));
  sign_in("u", 5, bad, {{"name", "Fresh"}});
  // The name comes from the ID token in the refresh reply, which saves the userinfo request.
  EXPECT_EQ(answer(), user_json("u", "Fresh"));
  EXPECT_EQ(userinfo_requests(), 0u);
  auto entry = ctx().identity_cache().get();
  ASSERT_TRUE(entry);
  // The entry is tied to the new access token, not the stale one, because a later lookup may
  // compare the two.
  EXPECT_EQ(entry->access_token, ctx().tokens().cached()->access_token);
}

// When userinfo condemns the token, the session is removed even though the access token has an
// hour left. A 2xx without `sub` counts the same as 401 and 403.
TEST_F(AuthSessionTest, UserinfoRejectionSignsOut) {
  struct Case {
    std::string name;
    json fault;
    json script;
  } cases[] = {
      {"401", {{"status", 401}, {"body", "expired"}}, nullptr},
      {"403", {{"status", 403}}, nullptr},
      {"2xx without sub", nullptr, json::array({{{"omit", {"sub"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    LogCapture logs;
    sign_in("u", 3600);
    if (!c.fault.is_null()) {
      json f = c.fault;
      f["path"] = IdentityStandIn::kUserinfoPath;
      server().fault(f);
    }
    if (!c.script.is_null()) server().script("userinfo", c.script);
    EXPECT_EQ(answer(), "null");
    EXPECT_TRUE(logs.contains("auth_session: userinfo failed (userinfo "));
    EXPECT_FALSE(stored());
  }
}

TEST_F(AuthSessionTest, UserinfoOutageKeepsTheSession) {
  const json faults[] = {{{"status", 503}}, {{"status", 500}}, {{"status", 429}}, {{"status", 408}}, {{"drop", true}}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.dump());
    server().reset();
    // The previous round ends with a user in the identity cache. That entry has to be gone before
    // the next answer(), which would otherwise return it at once instead of null.
    ASSERT_TRUE(clear_stored_session(ctx()));
    auto b = sign_in("u", 3600);
    json f = fault;
    f["path"] = IdentityStandIn::kUserinfoPath;
    // No `times` is given, so the fault stays on and a client that retries a dropped connection
    // still fails.
    server().fault(f);
    EXPECT_EQ(answer(), "null");
    EXPECT_EQ(stored(), b);
    server().clear_faults();
    // Once userinfo answers again, the same stored session names the user.
    EXPECT_EQ(answer(), user_json("u"));
  }
}

// Step 5c: an identity cached by a concurrent caller after this call looked at the cache is
// used only when it belongs to the token in use and is at most 599 s old.
TEST_F(AuthSessionTest, IdentityCachedMeanwhileIsUsedForTheSameTokenUpTo599Seconds) {
  struct Case {
    std::string name;
    std::string cached_token;
    std::uint64_t age;
    std::string expected_sub;
  } cases[] = {
      {"same token, 599 s", "at-known", 599, "concurrent"},
      {"same token, 600 s", "at-known", 600, "u"},
      {"other token", "at-other", 0, "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    ASSERT_TRUE(clear_stored_session(ctx()));
    sign_in("u", 5);  // stale, no ID token: the call refreshes and then consults the cache
    // The refreshed access token gets a fixed value, so the other thread can name it in the cache
    // before the reply arrives. Without an ID token in the reply, the call has to go on to the
    // cache or userinfo.
    server().script("token", json::array({{{"set", {{"access_token", "at-known"}}}, {"omit", {"id_token"}}}}));
    server().fault({{"path", IdentityStandIn::kTokenPath}, {"stall_ms", 800}, {"times", 1}});
    std::thread filler([&] {
      // A token request on its way proves that the first look at the cache found nothing. The
      // entry then lands within the 800 ms stall, before the second look.
      server().wait_for(IdentityStandIn::kTokenPath, 1);
      ctx().identity_cache().replace({AuthUser{"concurrent"}, c.cached_token, now() - c.age});
    });
    auto result = answer();
    filler.join();
    EXPECT_EQ(result, user_json(c.expected_sub));
    // When the entry is too old or belongs to another token, the user comes from one userinfo
    // request. When it is accepted, none is sent.
    EXPECT_EQ(userinfo_requests(), c.expected_sub == "u" ? 1u : 0u);
  }
}

TEST_F(AuthSessionTest, FailedRemovalStillAnswersNull) {
  auto b = sign_in("u", 5);
  b.refresh_token = "rt-revoked";
  ASSERT_TRUE(ctx().tokens().persist_token_bundle(b));
  // The session is already refused by the server, so a store that cannot remove it does not turn
  // the answer into an error.
  store_->fail_on("remove kc-tokens");
  EXPECT_EQ(answer(), "null");
}

TEST_F(AuthSessionTest, UserinfoFailureFallsBackToAConcurrentlyCachedUser) {
  // A concurrent caller fills the identity cache while this call waits for userinfo, which then
  // rejects the token: the cached user is the answer and the session is kept.
  sign_in("u", 3600);
  server().fault({{"path", IdentityStandIn::kUserinfoPath}, {"stall_ms", 1500}, {"status", 401}, {"times", 1}});
  std::thread filler([&] {
    server().wait_for(IdentityStandIn::kUserinfoPath, 1);
    // The entry carries a different token and is accepted all the same. This fallback does not
    // compare tokens, unlike the lookup before the userinfo request.
    ctx().identity_cache().replace({AuthUser{"concurrent"}, "other-token", now()});
  });
  auto result = answer();
  filler.join();
  EXPECT_EQ(result, user_json("concurrent"));
  // The 401 alone would have removed the session, as the rejection test shows. The cached user
  // prevents that.
  EXPECT_TRUE(stored());
}

}  // namespace
}  // namespace virel::auth
