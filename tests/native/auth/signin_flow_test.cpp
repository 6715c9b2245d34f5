// The browser sign-in, re-authentication and sign-out against the service stand-in, with
// recording window and browser fakes: the whole flow through the real loopback server, every
// failure row (each leaves the server cancelled, the transition ended and home recovered as the
// row says, and nothing stored), the re-authentication's restore rules and the sign-out's steps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/loopback_server.hpp"
#include "auth/session.hpp"
#include "auth/signin.hpp"
#include "auth/signout.hpp"
#include "auth_test_support.hpp"
#include "identity_standin.hpp"
#include "runtime/http_client.hpp"

namespace virel::auth {
namespace {

using nlohmann::json;
using testing::IdentityStandIn;
using testing::LogCapture;
using testing::RecordingStore;

// What the fakes saw.
struct Seen {
  std::vector<std::string> opened;
  std::vector<std::uint16_t> cancelled;
  std::string page;
  int minimized = 0, restored_overlay = 0, recovered = 0;
  std::vector<std::string> warmed;
  std::vector<std::chrono::seconds> waits;
};

std::string query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  auto map = parse_redirect_query(url.substr(q + 1));
  return map.count(key) ? map[key] : "";
}

class SigninFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new IdentityStandIn();
    start_error_ = new std::string(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete start_error_;
  }
  void SetUp() override {
    ASSERT_EQ(*start_error_, "") << "service stand-in";
    server_->reset();
    ctx_ = std::make_unique<AuthContext>(AuthContext::Options{IdentityConfig{server_->realm()}, store_, nullptr});
  }
  void TearDown() override {
    if (ctx_) ctx_->wait_background();
  }

  std::string origin() const { return server_->realm().substr(0, server_->realm().size() - std::string("/realms/virel").size()); }

  // Ports whose loopback server is fake (port 45123) and whose browser delivers `redirect(url)`:
  // the URL the browser was sent to in, the redirect URL out (nullopt: nothing delivered).
  SignInPorts fake_ports(std::function<std::optional<std::string>(const std::string&)> redirect) {
    SignInPorts p;
    p.service_origin = origin();
    p.start_server = [this](std::string page, std::function<void(std::string)> on_url) -> Result<std::uint16_t> {
      seen_.page = std::move(page);
      deliver_ = std::move(on_url);
      return std::uint16_t{45123};
    };
    p.cancel_server = [this](std::uint16_t port) { seen_.cancelled.push_back(port); };
    p.open_browser = [this, redirect](const std::string& url) -> Status {
      seen_.opened.push_back(url);
      if (redirect)
        if (auto to = redirect(url)) deliver_(*to);
      return {};
    };
    p.minimize_home = [this]() -> Status {
      ++seen_.minimized;
      return fail("no window manager");
    };
    p.restore_overlay_topmost = [this] { ++seen_.restored_overlay; };
    p.queue_home_recovery = [this] { ++seen_.recovered; };
    p.lookup_text = [](std::string_view locale, std::string_view source) {
      return std::string(locale) + ":" + std::string(source);
    };
    p.resolve_locale = [](std::string_view locale) { return "lang-" + std::string(locale); };
    p.warm = [this](std::string url) { seen_.warmed.push_back(std::move(url)); };
    p.wait = [this](RedirectSlot& slot, std::chrono::seconds limit) {
      seen_.waits.push_back(limit);
      return slot.url() ? RedirectSlot::Outcome::delivered : RedirectSlot::Outcome::timed_out;
    };
    return p;
  }

  // The redirect the stand-in's login page gives for the opened URL (a real GET, not followed).
  static std::optional<std::string> follow_login(const std::string& url) {
    auto client = http::Client::create({.thread_name = "fake-browser", .max_redirects = 0});
    if (!client) return std::nullopt;
    http::Request r;
    r.url = url;
    auto resp = (*client)->send(r);
    if (!resp) return std::nullopt;
    return resp->header("Location");
  }

  // A redirect made here for the opened URL with `query` after the state ("&…"), or a state given.
  static std::function<std::optional<std::string>(const std::string&)> crafted(std::string tail,
                                                                               bool keep_state = true) {
    return [tail, keep_state](const std::string& url) -> std::optional<std::string> {
      std::string state = keep_state ? "state=" + encode_query_component(query_value(url, "state")) : "";
      return "http://127.0.0.1:45123/callback?" + state + tail;
    };
  }

  void expect_clean(int recovered, bool cancelled = true) {
    EXPECT_EQ(ctx().transitions().snapshot().in_progress, 0u);
    EXPECT_EQ(seen_.recovered, recovered);
    EXPECT_EQ(seen_.cancelled, cancelled ? std::vector<std::uint16_t>{45123} : std::vector<std::uint16_t>{});
  }

  TokenBundle store_session(const std::string& sub) {
    auto session = server_->add_session(sub);
    std::string id = testing::make_id_token(testing::good_claims(server_->realm(), sub));
    TokenBundle b{session["access_token"], session["refresh_token"], unix_time_secs() + 3600, id};
    EXPECT_TRUE(ctx().tokens().persist_token_bundle(b));
    return b;
  }
  std::optional<TokenBundle> stored() {
    TokenStore next_start(store_);
    auto read = next_start.read_token_bundle();
    return read ? *read : std::nullopt;
  }
  void script(const std::string& endpoint, const json& replies) {
    server_->control("POST", "/__control/signin/script", {{"endpoint", endpoint}, {"replies", replies}});
  }
  json stats() { return server_->control("GET", "/__control/signin/stats"); }

  AuthContext& ctx() { return *ctx_; }

  static IdentityStandIn* server_;
  static std::string* start_error_;
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  std::unique_ptr<AuthContext> ctx_;
  std::function<void(std::string)> deliver_;
  Seen seen_;
};

IdentityStandIn* SigninFlowTest::server_ = nullptr;
std::string* SigninFlowTest::start_error_ = nullptr;

TEST_F(SigninFlowTest, SignsInThroughTheRealLoopbackServer) {
  LoopbackServers servers;
  SignInPorts ports = fake_ports(nullptr);
  std::string page_seen;
  ports.start_server = [&](std::string page, std::function<void(std::string)> on_url) {
    seen_.page = page;
    return servers.start(std::move(page), std::move(on_url));
  };
  ports.cancel_server = [&](std::uint16_t port) {
    seen_.cancelled.push_back(port);
    servers.cancel(port);
  };
  ports.open_browser = [&](const std::string& url) -> Status {
    seen_.opened.push_back(url);
    // The browser follows the login page's redirect to the loopback callback.
    auto resp = http::send(http::Request{.url = url});
    if (resp) page_seen = resp->body;
    return {};
  };
  ports.wait = nullptr;  // the real wait
  ctx().reauth_proof().store({"old", 1});

  auto user = keycloak_login(ctx(), ports, "home", std::string("de"));
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->sub, "user-e2e-1");
  EXPECT_FALSE(ctx().reauth_proof().peek());
  ASSERT_EQ(seen_.opened.size(), 1u);
  const std::string& url = seen_.opened[0];
  EXPECT_TRUE(url.starts_with(origin() + "/login?desktop=1&redirect_uri=http%3a%2f%2f127.0.0.1%3a")) << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&ui_locale=de")) << url;
  EXPECT_EQ(query_value(url, "state").size(), 43u);
  // The page reached the browser, in the sign-in locale.
  EXPECT_NE(page_seen.find("<html lang=\"lang-de\">"), std::string::npos) << page_seen;
  EXPECT_NE(page_seen.find("de:Вход выполнен"), std::string::npos);
  // The exchange carried the verifier of the challenge and the plain redirect URI.
  auto exchanges = stats()["exchanges"];
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["redirect_uri"], "http://127.0.0.1:" + std::to_string(seen_.cancelled.at(0)) + "/callback");
  EXPECT_EQ(exchanges[0]["code_verifier"].get<std::string>().size(), 96u);
  auto raw = server_->requests("/api/v1/auth/desktop/exchange");
  EXPECT_EQ(raw[0]["body"].get<std::string>().substr(0, 8), R"({"code":)");
  EXPECT_FALSE(raw[0]["headers"].contains("X-App-Secret"));
  // Stored, cached, and everything cleaned up.
  auto bundle = stored();
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->id_token);
  EXPECT_EQ(ctx().tokens().cached(), bundle);
  EXPECT_EQ(servers.running(), 0u);
  EXPECT_EQ(seen_.minimized, 1);
  EXPECT_EQ(seen_.restored_overlay, 1);
  EXPECT_EQ(seen_.recovered, 1);
  EXPECT_EQ(ctx().transitions().snapshot().in_progress, 0u);
  EXPECT_EQ(ctx().transitions().snapshot().generation, 2u);
  EXPECT_EQ(seen_.warmed, (std::vector<std::string>{origin() + "/login", server_->realm() + "/protocol/openid-connect/userinfo"}));
}

TEST_F(SigninFlowTest, FailureRowsCleanUpAndStoreNothing) {
  struct Row {
    std::string name;
    std::function<std::optional<std::string>(const std::string&)> redirect;
    std::string error;  // a prefix for the parse error
    int recovered;
  };
  std::vector<Row> rows = {
      {"nothing delivered", [](const std::string&) { return std::nullopt; }, "login timeout (120 s)", 1},
      {"unparsable", [](const std::string&) { return std::string("http:///callback?code=x"); }, "redirect URL parse: ", 1},
      {"localhost", [](const std::string& u) {
         return "http://localhost:45123/callback?code=c&state=" + encode_query_component(query_value(u, "state"));
       }, "redirect origin does not match the armed loopback callback", 1},
      {"other port", [](const std::string&) { return std::string("http://127.0.0.1:45124/callback?code=c"); },
       "redirect origin does not match the armed loopback callback", 1},
      {"trailing slash", [](const std::string&) { return std::string("http://127.0.0.1:45123/callback/?code=c"); },
       "redirect origin does not match the armed loopback callback", 1},
      {"fragment", crafted("&code=c#x"), "redirect origin does not match the armed loopback callback", 1},
      {"wrong state with error", [](const std::string&) {
         return std::string("http://127.0.0.1:45123/callback?error=access_denied&state=forged");
       }, "state mismatch — possible CSRF", 1},
      {"missing state", crafted("code=c", false), "state mismatch — possible CSRF", 1},
      {"error without description", crafted("&error=access_denied"), "keycloak error: access_denied — unknown error", 1},
      {"error with description", crafted("&error=x&error_description=Bad+thing"), "keycloak error: x — Bad thing", 1},
      {"no code", crafted(""), "no authorization code in redirect", 1},
      {"unknown code", crafted("&code=forged"), "token endpoint 400: ", 1},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    seen_ = Seen{};
    auto user = keycloak_login(ctx(), fake_ports(row.redirect), "home", std::nullopt);
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().starts_with(row.error)) << user.error();
    expect_clean(row.recovered);
    EXPECT_FALSE(stored());
    EXPECT_EQ(seen_.waits, std::vector<std::chrono::seconds>{std::chrono::seconds(120)});
  }
  EXPECT_EQ(stats()["exchanges"].size(), 1u) << "only the forged code reached the exchange";

  // Before the wait: the server does not start, or the browser does not open.
  seen_ = Seen{};
  auto ports = fake_ports(nullptr);
  ports.start_server = [](std::string, std::function<void(std::string)>) -> Result<std::uint16_t> {
    return fail(std::string("address in use"));
  };
  auto no_server = keycloak_login(ctx(), ports, "home", std::nullopt);
  EXPECT_EQ(no_server.error(), "oauth server: address in use");
  expect_clean(0, false);
  EXPECT_TRUE(seen_.opened.empty());

  seen_ = Seen{};
  ports = fake_ports(nullptr);
  ports.open_browser = [](const std::string&) -> Status { return fail(std::string("no opener")); };
  auto no_browser = keycloak_login(ctx(), ports, "home", std::nullopt);
  EXPECT_EQ(no_browser.error(), "open browser: no opener");
  expect_clean(0);
  EXPECT_EQ(seen_.minimized, 0);

  seen_ = Seen{};
  ports = fake_ports(nullptr);
  ports.wait = [](RedirectSlot& slot, std::chrono::seconds) {
    slot.drop();
    return RedirectSlot::Outcome::dropped;
  };
  EXPECT_EQ(keycloak_login(ctx(), ports, "home", std::nullopt).error(), "oauth receiver dropped");
  expect_clean(1);

  seen_ = Seen{};
  EXPECT_EQ(keycloak_login(ctx(), fake_ports(nullptr), "main", std::nullopt).error(), "unauthorized: home window only");
  EXPECT_TRUE(seen_.cancelled.empty());
  EXPECT_EQ(ctx().transitions().snapshot().generation, 30u) << "every call past the window check ended its transition";
}

TEST_F(SigninFlowTest, ExchangeAnswersAndUserResolution) {
  auto via_standin = [](const std::string& url) { return follow_login(url); };
  struct Row {
    std::string name;
    json reply;
    std::string error;  // empty: success
  } rows[] = {
      {"server error", {{"status", 503}, {"body", "busy"}}, "token endpoint 503: busy"},
      {"no access token", {{"omit", {"access_token"}}}, "missing access_token"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "token JSON: "},
      // An expired id_token still ends in success through userinfo.
      {"expired id_token", {{"set", {{"id_token", testing::make_id_token(json{{"sub", "x"}, {"exp", 1}})}}}}, ""},
      {"no id_token", {{"omit", {"id_token"}}}, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    seen_ = Seen{};
    (void)clear_stored_session(ctx());
    script("exchange", json::array({row.reply}));
    auto user = keycloak_login(ctx(), fake_ports(via_standin), "home", std::nullopt);
    expect_clean(1, true);
    if (row.error.empty()) {
      ASSERT_TRUE(user) << user.error();
      EXPECT_EQ(user->sub, "user-e2e-1");
      EXPECT_TRUE(stored());
    } else {
      ASSERT_FALSE(user);
      EXPECT_TRUE(user.error().starts_with(row.error)) << user.error();
      EXPECT_FALSE(stored());
    }
  }
  // Two codes in the redirect: the second one is exchanged.
  seen_ = Seen{};
  script("login", json::array({{{"two_codes", true}}}));
  ASSERT_TRUE(keycloak_login(ctx(), fake_ports(via_standin), "home", std::nullopt));

  // A user that cannot be resolved fails the sign-in and leaves nothing of it stored: no session
  // when there was none, the previous one untouched when there was one.
  for (bool signed_in_before : {false, true}) {
    SCOPED_TRACE(signed_in_before ? "previous session" : "no previous session");
    seen_ = Seen{};
    (void)clear_stored_session(ctx());
    std::optional<TokenBundle> previous;
    if (signed_in_before) {
      previous = TokenBundle{"previous-at", "previous-rt", unix_time_secs() + 600, std::nullopt};
      ASSERT_TRUE(ctx().tokens().persist_token_bundle(*previous));
    }
    script("exchange", json::array({{{"omit", {"id_token"}}}}));
    server_->script("userinfo", json::array({{{"status", 500}, {"json", {{"error", "x"}}}}}));
    auto unresolved = keycloak_login(ctx(), fake_ports(via_standin), "home", std::nullopt);
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().starts_with("userinfo 500")) << unresolved.error();
    EXPECT_EQ(stored(), previous);  // what the next start reads
  }

  // A store that refuses the write: its text wins over the user.
  seen_ = Seen{};
  (void)clear_stored_session(ctx());
  store_->fail_on("write kc-tokens-0");
  auto unstored = keycloak_login(ctx(), fake_ports(via_standin), "home", std::nullopt);
  store_->clear_failures();
  ASSERT_FALSE(unstored);
  EXPECT_TRUE(unstored.error().find("store says no") != std::string::npos) << unstored.error();
  EXPECT_FALSE(ctx().tokens().cached());
}

TEST_F(SigninFlowTest, ReauthenticationKeepsTheAccountOrPutsThePreviousBundleBack) {
  auto via_standin = [](const std::string& url) { return follow_login(url); };
  // No stored session, or one without a binding id_token.
  EXPECT_EQ(keycloak_reauthenticate(ctx(), fake_ports(via_standin), "home", std::nullopt).error(),
            "current session is unavailable");
  auto session = server_->add_session("user-e2e-1");
  ASSERT_TRUE(ctx().tokens().persist_token_bundle({session["access_token"], session["refresh_token"], unix_time_secs() + 600, std::nullopt}));
  EXPECT_EQ(keycloak_reauthenticate(ctx(), fake_ports(via_standin), "home", std::nullopt).error(),
            "current session cannot be bound to reauthentication");

  // The same account: a fresh proof; the realm's authorization endpoint was used.
  TokenBundle previous = store_session("user-e2e-1");
  auto same = keycloak_reauthenticate(ctx(), fake_ports(via_standin), "home", std::string("ru"));
  ASSERT_TRUE(same) << same.error();
  ASSERT_TRUE(ctx().reauth_proof().peek());
  EXPECT_EQ(ctx().reauth_proof().peek()->id_token, *stored()->id_token);
  EXPECT_NE(*stored(), previous);
  const std::string& url = seen_.opened.back();
  EXPECT_TRUE(url.starts_with(server_->realm() + "/protocol/openid-connect/auth?client_id=virel-assistant-desktop&")) << url;
  EXPECT_NE(url.find("&scope=openid+offline_access&"), std::string::npos);
  EXPECT_TRUE(url.ends_with("&max_age=0&prompt=login&ui_locales=ru")) << url;

  // Another account: refused, the bundle before the attempt is back, no proof.
  TokenBundle kept = *stored();
  script("auth", json::array({{{"sub", "someone-else"}}}));
  auto other = keycloak_reauthenticate(ctx(), fake_ports(via_standin), "home", std::nullopt);
  EXPECT_EQ(other.error(), "Подтвердите вход в тот же аккаунт.");
  EXPECT_EQ(stored(), kept);
  EXPECT_EQ(ctx().tokens().cached(), kept);
  EXPECT_FALSE(ctx().reauth_proof().peek());

  // A failure after the exchange (user unresolvable) also restores; one before it stores nothing.
  script("exchange", json::array({{{"omit", {"id_token"}}}}));
  server_->script("userinfo", json::array({{{"status", 401}, {"json", {{"error", "invalid_token"}}}}}));
  auto late = keycloak_reauthenticate(ctx(), fake_ports(via_standin), "home", std::nullopt);
  EXPECT_TRUE(late.error().starts_with("userinfo 401")) << late.error();
  EXPECT_EQ(stored(), kept);
  store_->clear_ops();
  auto early = keycloak_reauthenticate(ctx(), fake_ports([](const std::string&) { return std::nullopt; }), "home", std::nullopt);
  EXPECT_EQ(early.error(), "login timeout (120 s)");
  EXPECT_TRUE(store_->changes().empty()) << "nothing to put back";
  EXPECT_FALSE(ctx().reauth_proof().peek());
}

TEST_F(SigninFlowTest, SignOutRevokesAndClearsAndOnlyTheClearCanFail) {
  LogCapture logs;
  std::vector<std::string> steps;
  SignOutPorts ports;
  ports.stop_overlay_motion = [&] { steps.push_back("motion"); };
  ports.drain_meeting = [&] { steps.push_back("drain"); };
  ports.hide_overlay = [&]() -> Status {
    steps.push_back("hide");
    return fail(std::string("channel closed"));
  };
  EXPECT_EQ(keycloak_logout(ctx(), ports, "main").error(), "unauthorized: home window only");
  EXPECT_TRUE(steps.empty());

  TokenBundle b = store_session("user-e2e-1");
  ctx().reauth_proof().store({"id", unix_time_secs()});
  ASSERT_TRUE(keycloak_logout(ctx(), ports, "home"));
  EXPECT_EQ(steps, (std::vector<std::string>{"motion", "drain", "hide"}));
  EXPECT_FALSE(stored());
  EXPECT_FALSE(ctx().tokens().cached());
  EXPECT_FALSE(ctx().reauth_proof().peek());
  EXPECT_EQ(ctx().transitions().snapshot().in_progress, 0u);
  auto logouts = stats()["logouts"];
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0], json::array({{"client_id", "virel-assistant-desktop"}, {"refresh_token", *b.refresh_token}}));
  EXPECT_TRUE(logs.contains("keycloak_logout: overlay hide failed: channel closed"));
  EXPECT_TRUE(logs.contains("keycloak_logout: server session revoked"));
  EXPECT_TRUE(logs.contains("keycloak_logout: tokens cleared"));

  // Each revoke outcome is only logged.
  struct Row {
    json fault;
    std::string line;
  } rows[] = {
      {{{"status", 400}}, "keycloak_logout: server revoke rejected: 400"},
      {{{"stall_ms", 1500}}, "keycloak_logout: server revoke timed out"},
  };
  for (auto& row : rows) {
    store_session("user-e2e-1");
    json fault = row.fault;
    fault["path"] = "/realms/virel/protocol/openid-connect/logout";
    fault["times"] = 1;
    server_->fault(fault);
    ports.revoke_limit = std::chrono::milliseconds(500);
    ASSERT_TRUE(keycloak_logout(ctx(), ports, "home"));
    EXPECT_TRUE(logs.contains(row.line)) << row.line << "\n" << [&] { std::string all; for (auto& l : logs.lines()) all += l + "\n"; return all; }();
    EXPECT_FALSE(stored());
  }

  // An identity server that cannot be reached.
  {
    AuthContext unreachable(AuthContext::Options{IdentityConfig{"http://127.0.0.1:1/realms/virel"}, store_, nullptr});
    ASSERT_TRUE(unreachable.tokens().persist_token_bundle({"at", "rt", unix_time_secs() + 600, std::nullopt}));
    ASSERT_TRUE(keycloak_logout(unreachable, ports, "home"));
    EXPECT_TRUE(logs.contains("keycloak_logout: server revoke failed: network: ")) << "unreachable";
    EXPECT_FALSE(stored());
  }

  // No session: no revoke, still resolves.
  std::size_t before = stats()["logouts"].size();
  ASSERT_TRUE(keycloak_logout(ctx(), ports, "home"));
  EXPECT_EQ(stats()["logouts"].size(), before);

  // The clear fails: the command fails with its text, the transition still ends.
  store_session("user-e2e-1");
  store_->fail_on("remove kc-tokens");
  auto failed = keycloak_logout(ctx(), ports, "home");
  store_->clear_failures();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("выход из сессии не завершён: ")) << failed.error();
  EXPECT_EQ(ctx().transitions().snapshot().in_progress, 0u);
}

}  // namespace
}  // namespace virel::auth
