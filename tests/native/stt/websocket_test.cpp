// The WebSocket client against the stand-in's relay (aiohttp): messages both ways, a declined
// upgrade's status, close frames, drops, and TLS trust and host-name checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/websocket.hpp"
#include "standin.hpp"
#include "ws_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using virel::testing::ChangeWaiter;
using virel::testing::StandIn;
namespace ws = virel::ws;

// Drives the WebSocket client through real connections to a local relay and checks what arrives on
// both sides. The client reports changes through a callback, so the helpers start an operation,
// wait for the callback to signal a change and then fetch the message or the send result. Tests
// connect, read the readiness message, exchange frames and then look at the socket state or the
// relay's record of the attempt. Requests that cannot be valid fail at once, while network and TLS
// failures show up later as the failed state. The relay address keeps its host and port and
// changes only its scheme.
std::string relay_url(const StandIn& service, const std::string& query = "speaker=M&attempt_id=a1") {
  std::string base = service.base_url();
  base.replace(0, base.find(':'), base.starts_with("https") ? "wss" : "ws");
  return base + "/api/stt?" + query;
}

// Waits until a message is there and removes it from the socket. An empty result means that the
// wait ran out, not that the stream ended, since the end arrives as a message of its own.
std::optional<ws::Incoming> next(ws::WebSocket& socket, ChangeWaiter& waiter) {
  if (!waiter.wait([&] { return socket.has_incoming(); })) return std::nullopt;
  return socket.next_incoming();
}

// Starting a send only begins the write. The helper waits until it is no longer in flight and then
// takes its result, so true means that the write finished without an error.
bool send(ws::WebSocket& socket, ChangeWaiter& waiter, ws::OutgoingKind kind, std::string payload) {
  if (!socket.start_send(kind, std::move(payload))) return false;
  if (!waiter.wait([&] { return !socket.send_in_flight(); })) return false;
  auto result = socket.take_send_result();
  return result && result->has_value();
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StandIn::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the service
    // without checking it.
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }
  // Returns the socket as soon as it has left the connecting state, even if it failed, so that
  // tests can read the reason. A null pointer means that the request itself was refused.
  std::shared_ptr<ws::WebSocket> open(const std::string& url, std::vector<ws::Header> headers = {}) {
    auto socket = ws::connect({.url = url, .headers = std::move(headers)}, waiter.callback());
    EXPECT_TRUE(socket) << socket.error();
    if (!socket) return nullptr;
    EXPECT_TRUE(waiter.wait([&] { return (*socket)->state() != ws::SocketState::connecting; }));
    return *socket;
  }
  std::unique_ptr<StandIn> service;
  ChangeWaiter waiter;
};

TEST_F(WebSocketTest, TextAndBinaryBothWaysThenCloseFromTheClient) {
  auto socket = open(relay_url(*service), {{"X-App-Secret", "s3"}, {"Authorization", "Bearer tok"}});
  ASSERT_TRUE(socket);
  ASSERT_EQ(socket->state(), ws::SocketState::open);
  auto ready = next(*socket, waiter);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->kind, ws::IncomingKind::text);
  EXPECT_NE(ready->data.find("\"ready\""), std::string::npos);

  // A frame is an 8-byte capture position followed by 1600 bytes of audio. The position starts
  // with its lowest byte, so a 7 in the first byte is read as 7 ms, and the relay sees 1608 bytes.
  std::string frame(8 + 1600, '\0');
  frame[0] = 7;  // capture position 7 ms
  // The relay sends its first result after ten frames. With fewer, the next read would run out of
  // time.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(send(*socket, waiter, ws::OutgoingKind::binary, frame));
  auto result = next(*socket, waiter);
  ASSERT_TRUE(result);
  EXPECT_NE(result->data.find("\"soniox\""), std::string::npos) << result->data;
  ASSERT_TRUE(send(*socket, waiter, ws::OutgoingKind::ping, ""));
  ASSERT_TRUE(send(*socket, waiter, ws::OutgoingKind::text, "InputAudioEnd"));
  std::optional<ws::Incoming> finished;
  // Skips control messages, such as the answer to the ping, until a text arrives. The loop also
  // stops when a wait runs out, which the check below then reports.
  while ((finished = next(*socket, waiter)) && finished->kind != ws::IncomingKind::text) {}
  ASSERT_TRUE(finished);
  EXPECT_NE(finished->data.find("\"finished\""), std::string::npos) << finished->data;
  ASSERT_TRUE(send(*socket, waiter, ws::OutgoingKind::close, ""));

  auto attempts = virel::testing::wait_relay_attempts(*service, 1, true);
  ASSERT_TRUE(attempts) << attempts.error();
  const auto& attempt = (*attempts)[0];
  EXPECT_EQ(attempt["headers"]["X-App-Secret"], "s3");
  EXPECT_EQ(attempt["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ(attempt["query"]["attempt_id"], "a1");
  ASSERT_EQ(attempt["frames"].size(), 10u);
  EXPECT_EQ(attempt["frames"][0]["len"], 1608);
  EXPECT_EQ(attempt["frames"][0]["position_ms"], 7);
  // The close was sent with an empty payload, and the relay sees it as the normal code 1000.
  EXPECT_EQ(attempt["end"]["code"], 1000);
}

// The request is valid, so connecting returns a socket, and the refusal shows up as the failed
// state with the HTTP status. The session needs that number to tell a retry from a final
// rejection.
TEST_F(WebSocketTest, DeclinedUpgradeReportsItsStatus) {
  for (int status : {401, 404, 429, 503}) {
    ASSERT_TRUE(virel::testing::script_relay(*service, {{"handshake_status", status}}));
    auto socket = open(relay_url(*service));
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->state(), ws::SocketState::failed);
    auto failure = socket->connect_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->http_status, status);
  }
}

TEST_F(WebSocketTest, CloseFrameGivesCodeAndReasonThenTheEndAndADropGivesTheEnd) {
  // The two scripts queue up and are used one per connection: round 0 gets the close frame, round
  // 1 the drop.
  ASSERT_TRUE(virel::testing::script_relay(
      *service, {{"close_after_frames", 1}, {"close_code", 1008}, {"close_reason", "stt channel already active"}}));
  ASSERT_TRUE(virel::testing::script_relay(*service, {{"drop_after_frames", 1}}));
  for (int round = 0; round < 2; ++round) {
    auto socket = open(relay_url(*service));
    ASSERT_TRUE(socket);
    // The readiness message has to be taken out first, or the read after the send would return it
    // in place of the end.
    ASSERT_TRUE(next(*socket, waiter));  // readiness
    // The relay ends the connection as soon as this frame arrives, so the write's own completion can
    // lose the race with that end and report it: the end is what this case is about, not the write.
    ASSERT_TRUE(socket->start_send(ws::OutgoingKind::binary, std::string(1600, '\0')));
    ASSERT_TRUE(waiter.wait([&] { return !socket->send_in_flight(); }));
    (void)socket->take_send_result();
    auto end = next(*socket, waiter);
    ASSERT_TRUE(end);
    if (round == 0) {
      ASSERT_EQ(end->kind, ws::IncomingKind::close);
      EXPECT_EQ(end->close_code, 1008);
      EXPECT_EQ(end->close_reason, "stt channel already active");
      // The close ends the stream: a reader that passes over control frames still sees the end.
      auto after = next(*socket, waiter);
      ASSERT_TRUE(after) << "nothing followed the close frame";
      EXPECT_EQ(after->kind, ws::IncomingKind::end);
    } else {
      EXPECT_EQ(end->kind, ws::IncomingKind::end) << end->data;
    }
    EXPECT_TRUE(waiter.wait([&] { return socket->state() == ws::SocketState::closed; }));
    // Once the socket is closed, a new send is refused straight away and does not wait for a
    // result that cannot come.
    EXPECT_FALSE(socket->start_send(ws::OutgoingKind::text, "late"));
  }
}

TEST(WebSocketRequest, BadUrlsAndHeadersAreRefusedBeforeConnecting) {
  ChangeWaiter waiter;
  // One fault per address: a wrong scheme, no host, user information, a port that is not a number
  // and an IPv6 bracket left open.
  for (const char* url : {"http://127.0.0.1/x", "ws://", "ws://user@127.0.0.1/", "ws://127.0.0.1:8a/", "wss://[::1/"}) {
    EXPECT_FALSE(ws::connect({.url = url}, waiter.callback())) << url;
  }
  // A line break inside a header value would start a second header in the request, so the value is
  // refused as a whole.
  EXPECT_FALSE(ws::connect({.url = "ws://127.0.0.1:9/", .headers = {{"X-A", "a\r\nInjected: 1"}}}, waiter.callback()));
}

// The address is valid, so a socket is returned and fails later. No HTTP answer was received, so
// the status must stay empty, which tells this from a declined upgrade.
TEST(WebSocketRequest, RefusedPortFailsWithoutStatus) {
  ChangeWaiter waiter;
  auto socket = ws::connect({.url = "ws://127.0.0.1:" + std::to_string(virel::testing::refused_port()) + "/"},
                            waiter.callback());
  ASSERT_TRUE(socket);
  ASSERT_TRUE(waiter.wait([&] { return (*socket)->state() == ws::SocketState::failed; }));
  EXPECT_FALSE((*socket)->connect_failure()->http_status);
}

// TLS: a certificate made for the test serves as its own CA.
class WebSocketTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be an array that can be
    // changed and not a pointer to a literal.
    char pattern[] = "/tmp/virel-wss-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Makes a self-signed certificate whose subjectAltName holds the one name or address it is valid
  // for. The key has no passphrase, so the service can load it unattended. The returned path has
  // no extension: callers add .pem or .key. Output is discarded, so only the exit code shows a
  // failure.
  std::string make_cert(const std::string& name, const std::string& san) {
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                          " -addext subjectAltName=" + san + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" +
                          name + ".pem >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return dir + "/" + name;
  }
  // Returns the state reached after connecting. An empty CA path adds no trust, so a self-signed
  // certificate must then be refused.
  ws::SocketState connect_to(const std::string& url, const std::string& ca) {
    ChangeWaiter waiter;
    auto socket = ws::connect({.url = url, .extra_ca_file = ca}, waiter.callback());
    EXPECT_TRUE(socket);
    if (!socket) return ws::SocketState::failed;
    EXPECT_TRUE(waiter.wait([&] { return (*socket)->state() != ws::SocketState::connecting; }));
    return (*socket)->state();
  }
  std::string dir;
};

TEST_F(WebSocketTls, TrustedCertificateWithMatchingNameWorksOtherwiseRefused) {
  std::string ip_cert = make_cert("ipcert", "IP:127.0.0.1");
  std::string dns_cert = make_cert("localhost", "DNS:localhost");
  {
    auto service = StandIn::start({.tls_cert = ip_cert + ".pem", .tls_key = ip_cert + ".key"});
    ASSERT_TRUE(service) << service.error();
    std::string ip_url = relay_url(**service);
    // This address reaches the same service as the IP address, so only the name being checked
    // differs between the two connections.
    std::string name_url = "wss://localhost:" + std::to_string((*service)->port()) + "/api/stt?speaker=M";
    EXPECT_EQ(connect_to(ip_url, ip_cert + ".pem"), ws::SocketState::open);
    EXPECT_EQ(connect_to(ip_url, ""), ws::SocketState::failed) << "untrusted certificate";
    EXPECT_EQ(connect_to(name_url, ip_cert + ".pem"), ws::SocketState::failed) << "name not in the certificate";
  }
  {
    // The reverse case: the certificate names localhost only, so the connection by IP address must
    // fail although the certificate itself is trusted.
    auto service = StandIn::start({.tls_cert = dns_cert + ".pem", .tls_key = dns_cert + ".key"});
    ASSERT_TRUE(service) << service.error();
    std::string name_url = "wss://localhost:" + std::to_string((*service)->port()) + "/api/stt?speaker=M";
    EXPECT_EQ(connect_to(name_url, dns_cert + ".pem"), ws::SocketState::open);
    EXPECT_EQ(connect_to(relay_url(**service), dns_cert + ".pem"), ws::SocketState::failed) << "IP not in the certificate";
  }
}

}  // namespace
