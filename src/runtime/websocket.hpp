// WebSocket client (ws:// and wss://) on the shared runtime's Asio workers.
//
// Every operation starts at once and completes in the background; the caller learns of progress
// through a callback it hands in (called after every change, with no lock of the socket held), so
// one thread can wait on the socket, a channel and an injectable clock at the same time. Time limits are the caller's: it waits on its own clock and calls abort() when its
// deadline passes.
//
// - connect: the handshake's refused HTTP status is reported (401, 404, 429, …).
// - sends: one at a time (text, binary, ping, close); the result is taken with take_send_result().
// - receiving runs continuously once open: text and binary messages, pings and pongs seen, the
//   peer's close frame (code and reason) followed by the end of the stream, the end of the stream
//   without a close frame, or a receive error, in arrival order. Nothing follows the end or an
//   error.
// - a send that the peer's close cancelled reports its failure after the close is in the inbox.
// - back-pressure: the inbox is bounded (kMaxInboxItems items or kMaxInboxBytes bytes). While it
//   is full the socket is not read, so a peer that sends faster than the caller takes items is
//   held back by TCP flow control instead of growing this process; reading resumes once the
//   caller has taken the inbox down to half. Nothing received is dropped.
// - TLS: the system trust store (plus a CA file when given: test set-ups only), SNI, and the host
//   name (or IP address) checked against the certificate.
//
// Header values and the URL are never logged (they carry tokens and secrets).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::ws {

inline constexpr std::size_t kMaxInboxItems = 1024;
inline constexpr std::size_t kMaxInboxBytes = 32u << 20;

struct Header {
  std::string name;
  std::string value;
};

struct ConnectRequest {
  std::string url;  // ws://host[:port]/path?query or wss://…
  std::vector<Header> headers;
  std::string extra_ca_file;  // PEM file trusted in addition to the system store (tests only)
};

struct ConnectFailure {
  std::string message;
  std::optional<int> http_status;  // set when the server answered the upgrade with another status
};

enum class IncomingKind { text, binary, ping, pong, close, end, error };

struct Incoming {
  IncomingKind kind = IncomingKind::text;
  std::string data;                      // payload (text/binary/ping/pong), error text (error)
  std::optional<std::uint16_t> close_code;  // close: the status code, when the frame had one
  std::string close_reason;              // close: the reason text
};

enum class OutgoingKind { text, binary, ping, close };

enum class SocketState { connecting, open, failed, closed };

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  virtual SocketState state() const = 0;
  // Set once the connect failed.
  virtual std::optional<ConnectFailure> connect_failure() const = 0;

  // Starts one send; false when the socket is not open or a send is still running.
  virtual bool start_send(OutgoingKind kind, std::string payload) = 0;
  virtual bool send_in_flight() const = 0;
  // The result of the last finished send (taken once); errors read as the socket's error text.
  virtual std::optional<Status> take_send_result() = 0;

  // The oldest received item not yet taken.
  virtual std::optional<Incoming> next_incoming() = 0;
  virtual bool has_incoming() const = 0;
  // Number of received items not yet taken.
  virtual std::size_t incoming_count() const = 0;

  // Ends everything at once: pending operations are cancelled and the connection is closed
  // without a close frame. Safe to call more than once and from any thread.
  virtual void abort() = 0;
};

// Parses the URL and starts connecting. Fails at once (nothing started) for a URL that is not
// ws:// or wss:// with a host, or for header text with CR/LF.
// `on_change` runs on a runtime worker after every change of state, send result or inbox; it must
// be quick and must not call back into the socket.
Result<std::shared_ptr<WebSocket>> connect(ConnectRequest request, std::function<void()> on_change);

}  // namespace virel::ws
