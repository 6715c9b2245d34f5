// The WebSocket client's inbox against a peer that floods it: while the caller takes nothing, the
// client stops reading (the peer's writes stall on TCP flow control) instead of buffering
// without bound; once the caller takes items, reading resumes and every message arrives, in
// order. The peer is a minimal server written here, so it can count what it managed to send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "runtime/crypto.hpp"
#include "runtime/websocket.hpp"

namespace {

namespace ws = virel::ws;
using virel::testing::eventually;

constexpr std::size_t kFramePayload = 4096;

std::string payload_of(std::size_t index) {
  std::string text = "frame-" + std::to_string(index) + "-";
  text.resize(kFramePayload, 'x');
  return text;
}

// Accepts one WebSocket client and sends it `frames` text messages as fast as the socket takes
// them. A send that makes no progress for one second marks the server as held back.
class FloodServer {
 public:
  explicit FloodServer(std::size_t frames) : frames_(frames) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodServer() {
    stop_ = true;
    if (int fd = client_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t sent() const { return sent_; }
  bool held_back() const { return held_back_; }
  bool finished() const { return finished_; }

 private:
  void run() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    client_fd_ = fd;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string marker = "Sec-WebSocket-Key: ";
    auto at = request.find(marker);
    if (at == std::string::npos) return;
    std::string key = request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         virel::crypto::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest)) +
                         "\r\n\r\n";
    if (!send_all(fd, answer)) return;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (std::size_t i = 0; i < frames_; ++i) {
      std::string payload = payload_of(i);
      std::string frame;
      frame.push_back(static_cast<char>(0x81));  // FIN, text
      frame.push_back(126);                      // 16-bit length follows (server frames are unmasked)
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xFF));
      frame += payload;
      if (!send_all(fd, frame)) return;
      ++sent_;
    }
    finished_ = true;
  }

  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        held_back_ = true;  // a whole second without room in the socket: the client is not reading
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  const std::size_t frames_;
  int listen_fd_ = -1;
  std::atomic<int> client_fd_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> held_back_{false};
  std::atomic<bool> finished_{false};
};

TEST(WebSocketInbox, AFullInboxHoldsThePeerBackAndNothingIsDropped) {
  // 32 MiB of messages: far more than the inbox bound plus what the kernel buffers on loopback.
  constexpr std::size_t kFrames = 8192;
  FloodServer server(kFrames);
  ASSERT_NE(server.port(), 0);
  auto socket = ws::connect({.url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/flood"}, [] {});
  ASSERT_TRUE(socket) << socket.error();
  auto& client = **socket;

  // The caller takes nothing: the peer must end up held back, not finish.
  ASSERT_TRUE(eventually([&] { return server.held_back() || server.finished(); }));
  EXPECT_FALSE(server.finished()) << "the client read all " << kFrames << " messages into its inbox";
  EXPECT_LE(client.incoming_count(), ws::kMaxInboxItems);
  EXPECT_LT(server.sent(), kFrames);

  // Taking the items lets reading resume; every message arrives once and in order.
  std::size_t expected = 0;
  std::size_t most_held = 0;
  ASSERT_TRUE(eventually([&] {
    most_held = std::max(most_held, client.incoming_count());
    while (auto item = client.next_incoming()) {
      if (item->kind != ws::IncomingKind::text) continue;
      EXPECT_EQ(item->data, payload_of(expected));
      if (item->data != payload_of(expected)) return true;
      ++expected;
    }
    return expected == kFrames;
  }));
  EXPECT_EQ(expected, kFrames);
  EXPECT_TRUE(server.finished());
  EXPECT_LE(most_held, ws::kMaxInboxItems);
}

}  // namespace
