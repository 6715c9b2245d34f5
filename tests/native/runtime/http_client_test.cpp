// The HTTP client against the local stand-in: bodies, statuses, streaming, multipart, time-outs,
// cancellation, connection failures and bodies that break off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "runtime/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/log_stack.hpp"
#include "standin.hpp"

namespace http = virel::http;
using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = virel::testing::StandIn::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }
  std::unique_ptr<virel::testing::StandIn> service;
};

TEST_F(HttpClientTest, JsonRoundTripCarriesMethodHeadersAndBody) {
  // The echo endpoint answers with the request as it arrived, so the checks below see what was
  // really sent and not what the client meant to send. The query value comes back as the text "1".
  auto request = http::json_request("POST", service->url("/__test/echo?x=1"), {{"greeting", "привет"}, {"n", 3}});
  request.headers.push_back({"X-Custom", "value"});
  auto response = http::send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->version, "HTTP/1.1");
  EXPECT_EQ(response->header("content-type").value_or(""), "application/json; charset=utf-8");
  auto echoed = http::parse_json_body(*response);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["method"], "POST");
  EXPECT_EQ((*echoed)["query"]["x"], "1");
  EXPECT_EQ((*echoed)["json"]["greeting"], "привет");
  EXPECT_EQ((*echoed)["headers"]["X-Custom"], "value");
  EXPECT_EQ((*echoed)["headers"]["Content-Type"], "application/json");
  // libcurl can add "Expect: 100-continue" to a request with a body and then wait for an interim
  // answer; the client must not send it.
  EXPECT_FALSE((*echoed)["headers"].contains("Expect"));

  // PUT, PATCH and DELETE keep their method and body.
  for (std::string method : {"PUT", "PATCH", "DELETE"}) {
    auto other = http::send(http::json_request(method, service->url("/__test/echo"), {{"m", method}}));
    ASSERT_TRUE(other) << other.error();
    auto body = http::parse_json_body(*other);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["method"], method);
    EXPECT_EQ((*body)["json"]["m"], method);
  }
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures) {
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{204, ""}, Case{404, "status 404"}, Case{503, "status 503"}}) {
    // send fails only when no usable answer arrives. A 404 or 503 is a normal result with its
    // body, and callers must look at ok() or the status; of these three only 204 is ok.
    auto response = http::send({.url = service->url("/__test/status/" + std::to_string(c.status))});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->ok(), c.status < 300);
  }
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalAnswer) {
  auto response = http::send({.url = service->url("/__test/redirect?to=/health")});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  // The status and body belong to the last hop, not to the redirect.
  EXPECT_EQ(response->body, R"({"status": "ok"})");
}

TEST_F(HttpClientTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  const std::string port = std::to_string(service->port());
  const std::string refused = std::to_string(virel::testing::refused_port());
  // The cases pair something secret with a target, and followed says whether the client may go
  // there. The body counts as secret in the 307 and 308 cases because those statuses repeat the
  // method and body at the new address. The last two cases show that the same origin, or a request
  // without credentials, is still followed.
  struct Case {
    const char* name;
    std::string method;
    std::vector<http::Header> headers;
    std::string body;
    int status;
    std::string to;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"secret header, another host", "GET", {{"X-App-Secret", "s3cret"}}, "", 302,
       "http://localhost:" + port + "/__test/echo", false},
      {"bearer token, another host", "GET", {{"Authorization", "Bearer at"}}, "", 301,
       "http://localhost:" + port + "/__test/echo", false},
      {"refresh token in a 307 body, another port", "POST", {}, "refresh_token=rt", 307,
       "http://127.0.0.1:" + refused + "/__test/echo", false},
      {"refresh token in a 308 body, another scheme", "POST", {}, "refresh_token=rt", 308,
       "https://127.0.0.1:" + port + "/__test/echo", false},
      {"secret header, same origin", "GET", {{"X-App-Secret", "s3cret"}}, "", 302,
       "http://127.0.0.1:" + port + "/__test/echo", true},
      {"no credentials, another host", "GET", {}, "", 302, "http://localhost:" + port + "/__test/echo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests recorded for the case before, so the count of one below belongs to this
    // case alone.
    ASSERT_TRUE(service->reset());
    // The target goes into the query unescaped, so it must not contain an ampersand or a hash.
    http::Request request{.method = c.method,
                          .url = service->url("/__test/redirect_away?status=" + std::to_string(c.status) + "&to=" + c.to),
                          .headers = c.headers,
                          .body = c.body,
                          .timeout = 10s};
    auto response = http::send(request);
    ASSERT_TRUE(response) << response.error();
    auto echoed = service->requests("/__test/echo");
    ASSERT_TRUE(echoed);
    if (c.followed) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(echoed->size(), 1u);
      continue;
    }
    // A redirect that is not followed is no failure: the caller gets the 3xx status and its
    // Location and can decide for itself. Had the client gone on to the refused port, the call
    // would have failed instead.
    EXPECT_EQ(response->status, c.status) << "the redirect itself is the answer";
    EXPECT_EQ(response->header("location").value_or(""), c.to);
    EXPECT_TRUE(echoed->empty()) << "nothing reached the other origin";
  }

  // The same holds for a streamed request.
  long head = 0;
  auto streamed = http::send_streaming(
      {.url = service->url("/__test/redirect_away?to=http://localhost:" + port + "/__test/echo"),
       .headers = {{"X-App-Secret", "s3cret"}}},
      [&](long status, const std::vector<http::Header>&) {
        head = status;
        return true;
      },
      nullptr);
  ASSERT_TRUE(streamed) << streamed.error();
  // The head callback and the return value both report the redirect, since there is no later hop
  // to report.
  EXPECT_EQ(*streamed, 302);
  EXPECT_EQ(head, 302);
}

TEST_F(HttpClientTest, BodiesPastTheLimitFailOrAreCut) {
  // A body that never ends: without a limit the call would fill memory until the time-out.
  ASSERT_TRUE(service->add_fault({{"path", "/__test/bytes"}, {"endless", true}, {"times", 2}}));
  // The fault serves two requests: this one, which must fail at the limit, and the one below,
  // which is cut there.
  http::Request request{.url = service->url("/__test/bytes"), .timeout = 20s, .body_limit = 100'000};
  auto refused = http::send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "read body: the answer is larger than 100000 bytes");

  // With this flag, crossing the limit is a success marked truncated, and the body keeps exactly
  // the first 100000 bytes.
  request.truncate_body = true;
  auto cut = http::send(request);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 200);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, std::string(100'000, 'x'));

  // Exactly at the limit is whole and not truncated.
  auto exact = http::send({.url = service->url("/__test/bytes?size=1000"), .body_limit = 1000});
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and 1001 fail.
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->truncated);
  auto over = http::send({.url = service->url("/__test/bytes?size=1001"), .body_limit = 1000});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("read body: ")) << over.error();
}

TEST_F(HttpClientTest, ParseJsonBodyNamesTheStage) {
  auto response = http::send({.url = service->url("/__test/bytes?size=3&fill=x")});
  ASSERT_TRUE(response);
  auto parsed = http::parse_json_body(*response);
  ASSERT_FALSE(parsed);
  // The prefix tells callers that an answer arrived but was not JSON, unlike "network: " or "read
  // body: ". The body here is "xxx".
  EXPECT_TRUE(parsed.error().starts_with("parse JSON: ")) << parsed.error();
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
  std::vector<std::string> chunks;
  long head_status = 0;
  // The head callback must run before the first data callback, since callers choose by the status
  // how to treat the body. Returning true from either one lets the transfer go on.
  auto status = http::send_streaming(
      {.url = service->url("/__test/stream?chunks=4&interval_ms=30")},
      [&](long s, const std::vector<http::Header>&) {
        head_status = s;
        return true;
      },
      [&](std::string_view chunk) {
        EXPECT_NE(head_status, 0) << "data before head";
        chunks.emplace_back(chunk);
        return true;
      });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(head_status, 200);
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "chunk-0chunk-1chunk-2chunk-3");
  // Two is the lower bound and not four, because neighbouring chunks may be joined on a busy
  // machine.
  EXPECT_GE(chunks.size(), 2u) << "the chunks came 30 ms apart, so they cannot all be one delivery";
}

TEST_F(HttpClientTest, StreamStopsWhenACallbackSaysSo) {
  int calls = 0;
  auto started = std::chrono::steady_clock::now();
  // The whole stream would take about 50 × 100 ms = 5 s, so ending within 3 s shows that the
  // transfer was really dropped. Stopping from a callback is not an error: the call still returns
  // the status.
  auto status = http::send_streaming(
      {.url = service->url("/__test/stream?chunks=50&interval_ms=100")}, nullptr, [&](std::string_view) {
        ++calls;
        return false;
      });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // The head callback can refuse as well, and then the status is still returned. The data callback
  // may be null, as the head callback was above.
  auto refused = http::send_streaming({.url = service->url("/__test/status/500")},
                                      [](long, const std::vector<http::Header>&) { return false; }, nullptr);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, 500);
}

TEST_F(HttpClientTest, LargeStreamedBodyArrivesWholeThroughPauses) {
  // 3 MiB is more than the per-transfer buffer, so a slow reader pauses and resumes the transfer.
  std::size_t total = 0;
  auto status = http::send_streaming({.url = service->url("/__test/bytes?size=3145728")}, nullptr,
                                     [&](std::string_view chunk) {
                                       // total is zero only for the first chunk, so there is one
                                       // sleep, long enough for data to pile up behind it.
                                       if (total == 0) std::this_thread::sleep_for(50ms);  // a slow reader
                                       total += chunk.size();
                                       return true;
                                     });
  ASSERT_TRUE(status) << status.error();
  // 3 × 1024 × 1024 bytes: the pause neither lost nor repeated any part.
  EXPECT_EQ(total, 3145728u);
}

TEST_F(HttpClientTest, MultipartSendsTextAndFileParts) {
  http::Request request{.method = "POST", .url = service->url("/__test/echo")};
  request.multipart = {{.name = "note", .value = "hello"},
                       {.name = "file", .value = std::string("\x89PNG\0\x01", 6), .filename = "a.png", .content_type = "image/png"},
                       {.name = "blob", .value = "raw", .filename = "b.bin"}};
  auto response = http::send(request);
  ASSERT_TRUE(response) << response.error();
  auto echoed = http::parse_json_body(*response);
  ASSERT_TRUE(echoed);
  const auto& parts = (*echoed)["multipart"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "note");
  EXPECT_EQ(parts[0]["text"], "hello");
  // A part without a file name goes out as a plain text field, with no file name at all.
  EXPECT_TRUE(parts[0]["filename"].is_null());
  EXPECT_EQ(parts[1]["filename"], "a.png");
  EXPECT_EQ(parts[1]["content_type"], "image/png");
  EXPECT_EQ(parts[1]["size"], 6);
  // A file part that names no content type gets this general one.
  EXPECT_EQ(parts[2]["content_type"], "application/octet-stream");
}

TEST_F(HttpClientTest, TimeOutIsANetworkFailureThatSaysSo) {
  // The stall is far longer than the 300 ms time-out, so the client must give up before the answer
  // comes.
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"stall_ms", 5000}}));
  auto started = std::chrono::steady_clock::now();
  auto response = http::send({.url = service->url("/health"), .timeout = 300ms});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("network: timed out after 300 ms")) << response.error();
  // Callers recognise a time-out by the error text, so rewording the message also means changing
  // this check.
  EXPECT_TRUE(http::is_timeout_error(response.error()));
  // The bound lies below the 5 s stall, which shows that the call did not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(HttpClientTest, CancellationEndsATransferAtOnce) {
  // No count is given, because both cases below need the stall. At 20 s it is long enough that
  // only the cancel can end a transfer in time.
  ASSERT_TRUE(service->add_fault({{"path", "/__test/stream"}, {"stall_ms", 20000}}));
  struct Case {
    const char* name;
    bool streaming;
  };
  for (const Case& c : {Case{"send", false}, Case{"stream", true}}) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<http::CancelToken>();
    http::Request request{.url = service->url("/__test/stream"), .cancel = token};
    std::atomic<bool> finished{false};
    // The caller thread writes error and ended without a lock; that works because they are read
    // after the join.
    std::string error;
    std::chrono::steady_clock::time_point ended;
    std::thread caller([&] {
      if (c.streaming) {
        auto r = http::send_streaming(request, nullptr, nullptr);
        error = r ? "" : r.error();
      } else {
        auto r = http::send(request);
        error = r ? "" : r.error();
      }
      ended = std::chrono::steady_clock::now();
      finished = true;
    });
    // The cancel must hit a transfer that is under way; any earlier and it would test the already
    // cancelled token, as the end of this test does. The server's list is not cleared between the
    // cases, so the second one waits for two requests.
    ASSERT_TRUE(service->wait_for_requests("/__test/stream", c.streaming ? 2 : 1, 10s));
    auto cancelled_at = std::chrono::steady_clock::now();
    token->cancel();
    caller.join();
    EXPECT_EQ(error, "network: cancelled");
    EXPECT_TRUE(http::is_cancelled_error(error));
    // The end time is taken inside the thread, right after the call returns, so the join is not
    // measured.
    EXPECT_LT(ended - cancelled_at, 500ms);
  }

  // A token cancelled before the call never starts a transfer.
  auto token = std::make_shared<http::CancelToken>();
  token->cancel();
  auto response = http::send({.url = service->url("/health"), .cancel = token});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "network: cancelled");
}

TEST_F(HttpClientTest, DroppedConnectionAndBrokenBodyNameTheirStage) {
  // A fresh client: on a pooled connection libcurl would retry once on a new one.
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"drop", true}, {"times", 1}}));
  auto dropped = (*client)->send({.url = service->url("/health")});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("network: ")) << dropped.error();

  // One use is for the plain call and one for the streamed call below. The answer starts normally
  // and breaks off after the text {"part.
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"break_body", true}, {"body", "{\"part"}, {"times", 2}}));
  auto broken = http::send({.url = service->url("/health")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("read body: ")) << broken.error();

  // Streaming: the head arrives, then the break is reported as a read failure.
  long head = 0;
  std::string got;
  auto streamed = http::send_streaming({.url = service->url("/health")},
                                       [&](long s, const std::vector<http::Header>&) {
                                         head = s;
                                         return true;
                                       },
                                       [&](std::string_view chunk) {
                                         got += chunk;
                                         return true;
                                       });
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().starts_with("read body: ")) << streamed.error();
  EXPECT_EQ(head, 200);
  // The bytes before the break were already handed over, so a streaming caller must be ready to
  // discard partial text when the call fails.
  EXPECT_EQ(got, "{\"part");
}

TEST_F(HttpClientTest, ConnectionsAreReusedBetweenCalls) {
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  // The calls run one after another, so each connection is idle again before the next request
  // looks for one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*client)->send({.url = service->url("/health")}));
  auto requests = service->requests("/health");
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 3u);
  // One client port for all three requests: the connection was kept and reused.
  EXPECT_EQ((*requests)[0]["peer_port"], (*requests)[1]["peer_port"]);
  EXPECT_EQ((*requests)[1]["peer_port"], (*requests)[2]["peer_port"]);
}

// After a burst of parallel requests to one host, at most four of its connections stay open for
// reuse: a second burst finds no more than four of the first burst's connections.
TEST_F(HttpClientTest, AtMostFourIdleConnectionsAreKeptPerHost) {
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  constexpr int kBurst = 6;
  // Each answer waits a little, so every request of a burst is in flight at once.
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"stall_ms", 800}, {"times", 2 * kBurst}}));
  // Sends six requests at once and returns when all are answered. The join matters: the second
  // burst may start only after the first one's connections have become idle.
  auto burst = [&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < kBurst; ++i)
      callers.emplace_back([&] { EXPECT_TRUE((*client)->send({.url = service->url("/health")})); });
    for (auto& caller : callers) caller.join();
  };
  burst();
  burst();
  auto requests = service->requests("/health");
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u * kBurst);
  std::set<int> first;
  // The first six entries belong to the first burst, because the second starts after it has ended.
  for (int i = 0; i < kBurst; ++i) first.insert((*requests)[i]["peer_port"].get<int>());
  // Six different ports prove six connections open together; with fewer, the limit of four might
  // never have been reached.
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kBurst)) << "the first burst did not run in parallel";
  int reused = 0;
  // Each request of the second burst that comes from a port of the first adds one. With four
  // connections kept, four requests reuse them and two open new ones.
  for (int i = kBurst; i < 2 * kBurst; ++i) reused += first.contains((*requests)[i]["peer_port"].get<int>());
  EXPECT_LE(reused, 4);
  EXPECT_GE(reused, 1);  // idle connections are kept at all
}

// libcurl sends a request again on its own when the pooled connection it reused closes before any
// answer byte. A question or an upload must never arrive twice that way: it fails instead, and
// the caller's own recovery decides. Requests that may repeat keep the quiet retry, which heals a
// pooled connection the server has closed.
TEST_F(HttpClientTest, RequestsThatMustNotRunTwiceAreNeverSentAgainByTheTransport) {
  // arrivals is the number of requests the server sees, the dropped one included. POST and PATCH
  // are not repeated even without the flag, while GET and DELETE need it. In the last row the
  // quiet retry is allowed: the first GET is dropped, the second is answered, and so two arrive.
  struct Case {
    const char* method;
    bool no_transport_resend;
    std::size_t arrivals;
    bool ok;
  } cases[] = {
      {"POST", false, 1, false},
      {"PATCH", false, 1, false},
      {"GET", true, 1, false},
      {"DELETE", true, 1, false},
      {"GET", false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.no_transport_resend ? " flagged" : ""));
    ASSERT_TRUE(service->reset());
    // A new client for each case means that its pool holds just the connection opened by the first
    // request below.
    auto client = http::Client::create();
    ASSERT_TRUE(client);
    // A first request leaves a kept-alive connection in the pool.
    ASSERT_TRUE((*client)->send({.url = service->url("/health")}));
    // The next request's connection is closed without an answer, once.
    ASSERT_TRUE(service->add_fault({{"path", "/__test/echo"}, {"drop", true}, {"times", 1}}));
    http::Request request = http::json_request(c.method, service->url("/__test/echo"), {{"question", "q"}});
    request.no_transport_resend = c.no_transport_resend;
    request.timeout = 10s;
    auto answer = (*client)->send(request);
    // Without a second attempt the drop reaches the caller as a network error.
    EXPECT_EQ(answer.has_value(), c.ok) << (answer ? std::string("answered") : answer.error());
    if (!answer) {
      EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
    }
    auto arrived = service->requests("/__test/echo");
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->size(), c.arrivals);
  }
}

TEST(HttpClientFailures, RefusedPortGivesANetworkErrorWithItsCauses) {
  int port = virel::testing::refused_port();
  auto response = http::send({.url = "http://127.0.0.1:" + std::to_string(port) + "/health", .timeout = 5s});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("network: ")) << response.error();
  // The arrow joins the error to its underlying causes, so the message says more than that the
  // network failed.
  EXPECT_NE(response.error().find(" → "), std::string::npos) << response.error();
}

TEST(HttpClientFailures, MalformedUrlAndBadHeaderFailWhenSent) {
  auto response = http::send({.url = "not a url"});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("network: ")) << response.error();

  http::Request injected{.url = "http://127.0.0.1:9/"};
  // A carriage return and line feed inside a value would end this header and start another one, so
  // the request is refused.
  injected.headers.push_back({"X-Bad", "a\r\nInjected: yes"});
  auto refused = http::send(injected);
  ASSERT_FALSE(refused);
  // The wording shows that the header check refused it and not a failed connection to port 9.
  EXPECT_TRUE(refused.error().starts_with("network: invalid header")) << refused.error();
}

TEST(HttpClientFailures, NoProxyIsUsedEvenWhenTheEnvironmentNamesOne) {
  // A proxy variable pointing at a refused port would break the request if it were honoured.
  int port = virel::testing::refused_port();
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  // libcurl reads http_proxy in lower case but accepts ALL_PROXY in capitals too, so several
  // spellings are set.
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  auto service = virel::testing::StandIn::start();
  ASSERT_TRUE(service) << service.error();
  auto response = http::send({.url = (*service)->url("/health")});
  // The variables are removed before the response is checked; otherwise a failed ASSERT there
  // would leave them set for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
}

TEST(HttpClientTls, UntrustedCertificateIsRefused) {
  // mkdtemp writes the real name over the X characters, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/virel-tls-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
                              "/cert.pem >/dev/null 2>&1";
  // The test needs the openssl command. Its output is discarded, so the exit status is the only
  // sign of a failure.
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto service = virel::testing::StandIn::start({.tls_cert = dir + "/cert.pem", .tls_key = dir + "/key.pem"});
  ASSERT_TRUE(service) << service.error();
  // Confirms that the server really speaks TLS, or the failure below would prove nothing about
  // certificates.
  EXPECT_TRUE((*service)->base_url().starts_with("https://"));
  auto response = http::send({.url = (*service)->url("/health"), .timeout = 10s});
  ASSERT_FALSE(response) << "a self-signed certificate must not be accepted";
  EXPECT_TRUE(response.error().starts_with("network: ")) << response.error();
  EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
  std::filesystem::remove_all(dir);
}

TEST(HttpClientLogging, NeverLogsBodiesHeadersOrQueries) {
  std::vector<std::string> lines;
  // Guards lines, in case records arrive from a thread other than the test's own.
  std::mutex mutex;
  virel::log::StackOptions options;
  // The trace level lets the most detailed records through, so the check covers everything the
  // client writes and not just its warnings.
  auto filter = virel::log::Filter::parse("trace");
  ASSERT_TRUE(filter);
  options.filter = *filter;
  options.layers.push_back([&](const virel::log::Record& r) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(r.target) + " " + std::string(r.message));
  });
  virel::log::replace_stack_for_tests(std::move(options));

  int port = virel::testing::refused_port();
  // Each secret sits in a different place: the password in the address, one in the query, one in
  // the body and one in a header. The port refuses the connection, so the error path, which might
  // quote the address, is logged too.
  http::Request request = http::json_request("POST", "http://user:pw@127.0.0.1:" + std::to_string(port) + "/p?token=SECRETQ",
                                             {{"secret", "BODYSECRET"}});
  request.headers.push_back({"Authorization", "Bearer TOKENSECRET"});
  ASSERT_FALSE(http::send(request));
  // The layer holds references to lines and mutex, so it must be removed before they go out of
  // scope.
  virel::log::reset_stack_for_tests();

  std::lock_guard lock(mutex);
  // Without this check the loop would also pass if nothing had been logged.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("virel_assistant_lib::http ")) << line;
    for (const char* secret : {"SECRETQ", "BODYSECRET", "TOKENSECRET", "pw@"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
