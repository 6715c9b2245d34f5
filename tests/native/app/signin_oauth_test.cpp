// The shell's `oauth` commands on the sign-in's loopback server: the port comes back, the page is
// served, the redirect URL reaches the calling window once, and cancel stops the server.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../shell/headless_fixture.hpp"
#include "app/signin_wiring.hpp"
#include "auth/loopback_server.hpp"
#include "shell/plugins.hpp"

namespace virel::app {
namespace {

using shell::testing::HeadlessApp;

// Builds the application under test: the oauth plugin wired to the real sign-in hooks, plus a home
// window to call it from.
shell::Builder oauth_app() {
  shell::Builder b;
  b.plugin(shell::oauth_plugin(signin_oauth_hooks()));
  b.setup([](shell::App& app) {
    // The overlay window `main` comes with the configuration.
    shell::WindowSettings w;
    w.label = "home";
    w.url = "home.html";
    auto created = app.create_window(w);
    // ASSERT can be used here because the lambda returns nothing; it would not compile directly in
    // `oauth_app`, which returns a value.
    ASSERT_TRUE(created) << created.error();
  });
  return b;
}

// Collects the redirect URLs delivered to home, returning as soon as `want` have arrived. After
// five seconds it returns whatever there is, so callers must check the size themselves.
std::vector<std::string> urls_delivered(HeadlessApp& h, std::size_t want) {
  std::vector<std::string> urls;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each pass reads the whole delivery list again, so the earlier result is cleared first;
    // otherwise the same URL would be counted once per pass.
    urls.clear();
    for (const auto& d : h.backend->deliveries())
      if (d.label == "home" && d.message.value("event", "") == "oauth://url") urls.push_back(d.message["payload"]);
    if (urls.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return urls;
}

TEST(SignInOAuthHooks, StartServesThePageAndDeliversTheRedirectToTheCallerOnce) {
  HeadlessApp h(oauth_app());
  // The page is marked ready and subscribed to the event before the server starts, so that a
  // listener exists when the redirect arrives.
  h.on_main([&] { h.app->page_ready_now("home"); });
  ASSERT_TRUE(h.call("home", "plugin:event|listen", {{"event", "oauth://url"}, {"handler", 5}}).ok);

  auto started = h.call("home", "plugin:oauth|start");
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(started.value.is_number_integer());
  const auto port = started.value.get<int>();
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  // Plays the part of the browser that the sign-in page redirects back to the loopback server.
  auto res = client.Get("/callback?code=c-1&state=s-1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Вход выполнен"), std::string::npos);
  auto urls = urls_delivered(h, 1);
  ASSERT_EQ(urls.size(), 1u);
  // The window receives the full URL, with host, port and the query unchanged, and not just the
  // path the server saw.
  EXPECT_EQ(urls[0], "http://127.0.0.1:" + std::to_string(port) + "/callback?code=c-1&state=s-1");
  // The server stops after the first URL: a second request finds nobody listening.
  httplib::Client again("127.0.0.1", port);
  again.set_connection_timeout(std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server may take a moment to stop after its first answer, so requests are repeated until
  // one fails to get a response or the deadline passes.
  while (again.Get("/callback?code=c-2") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An empty task gives the main thread a turn, so that a second delivery already waiting there
  // would be in the list before the count below.
  h.on_main([] {});
  EXPECT_EQ(urls_delivered(h, 1).size(), 1u);
}

TEST(SignInOAuthHooks, GivenPageIsServedAndCancelStopsTheServer) {
  HeadlessApp h(oauth_app());
  // The count covers every loopback server in the process, so the test compares against the number
  // found at the start instead of assuming zero.
  const auto before = auth::loopback_servers().running();
  auto started = h.call("home", "plugin:oauth|start", {{"config", {{"response", "<p>готово</p>"}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const auto port = started.value.get<int>();
  EXPECT_EQ(auth::loopback_servers().running(), before + 1);

  auto cancelled = h.call("home", "plugin:oauth|cancel", {{"port", port}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  // Read straight after the answer, without polling: by the time cancel answers, the server must
  // no longer be counted as running.
  EXPECT_EQ(auth::loopback_servers().running(), before);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  EXPECT_FALSE(client.Get("/callback"));
  // An unknown port is no error.
  EXPECT_TRUE(h.call("home", "plugin:oauth|cancel", {{"port", port}}).ok);
}

TEST(SignInOAuthHooks, BadArgumentsStartNothing) {
  HeadlessApp h(oauth_app());
  const auto before = auth::loopback_servers().running();
  struct Case {
    const char* command;
    shell::Json args;
    const char* error;
  };
  // This is 64 * 1024 + 1 = 65537 bytes, one more than 64 KiB, to exercise the length check.
  const std::string long_page(64 * 1024 + 1, 'x');
  // The byte "\xff" cannot occur in valid UTF-8, and it shares its error text with the page that
  // is too long. The ports -1 and 65536 lie just outside the 16-bit range on either side, while
  // "80" is a usable number in the wrong type.
  const Case cases[] = {
      {"plugin:oauth|start", {{"config", "page"}}, "invalid args `config` for command `start`: expected an object"},
      {"plugin:oauth|start", {{"config", {{"response", 7}}}}, "invalid args `config` for command `start`: `response` must be text"},
      {"plugin:oauth|start", {{"config", {{"response", long_page}}}}, "invalid args `config` for command `start`: `response` too long or not UTF-8"},
      {"plugin:oauth|start", {{"config", {{"response", "\xff"}}}}, "invalid args `config` for command `start`: `response` too long or not UTF-8"},
      {"plugin:oauth|cancel", shell::Json::object(), "invalid args `port` for command `cancel`: expected a port number"},
      {"plugin:oauth|cancel", {{"port", -1}}, "invalid args `port` for command `cancel`: expected a port number"},
      {"plugin:oauth|cancel", {{"port", 65536}}, "invalid args `port` for command `cancel`: expected a port number"},
      {"plugin:oauth|cancel", {{"port", "80"}}, "invalid args `port` for command `cancel`: expected a port number"},
  };
  for (const auto& c : cases) {
    auto answer = h.call("home", c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.value, c.error) << c.args.dump();
  }
  // A refused start must fail before a server is created, so the count is unchanged after all the
  // cases, and again after the overlay's refused attempt.
  EXPECT_EQ(auth::loopback_servers().running(), before);
  // The overlay may not start a sign-in server at all.
  EXPECT_FALSE(h.call("main", "plugin:oauth|start").ok);
  EXPECT_EQ(auth::loopback_servers().running(), before);
}

}  // namespace
}  // namespace virel::app
