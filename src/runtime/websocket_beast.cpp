// The WebSocket client on Boost.Beast. Beast is heavy to compile, so it lives in this one file;
// everything else sees websocket.hpp only.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "runtime/async_runtime.hpp"
#include "runtime/websocket.hpp"

namespace virel::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

struct ParsedUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::string host_header;  // as in the URL, with the port when one was given
  std::string port;
  // Begins with a slash and holds path and query, never a fragment.
  std::string target;
};

// NUL counts as well, so the set is given with its length of 3; without it the literal would end
// at the NUL.
bool has_line_break(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

Result<ParsedUrl> parse_url(const std::string& url) {
  ParsedUrl out;
  std::string_view rest(url);
  if (rest.starts_with("wss://")) {
    out.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return fail("websocket URL must start with ws:// or wss://");
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // An @ would mean a user name in the URL, which is refused. Line breaks are looked for in the
  // whole URL because the target and the host header both go into the text of the upgrade request.
  if (authority.empty() || authority.find('@') != std::string_view::npos || has_line_break(std::string(url)))
    return fail("websocket URL has no usable host");
  out.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so with brackets only what follows the ] can be a port;
  // rfind on the whole text would cut the address.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("websocket URL has no usable host");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (after.starts_with(":")) port = after.substr(1);
    else if (!after.empty()) return fail("websocket URL has no usable host");
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("websocket URL has no usable host");
  for (char c : port)
    if (c < '0' || c > '9') return fail("websocket URL has a bad port");
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty()) out.target = "/";
  else if (tail.front() == '?') out.target = "/" + std::string(tail);
  else out.target = std::string(tail);
  return out;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Must be owned by a shared_ptr before start is called. The pending handlers hold
// shared_from_this, which keeps the object alive until the last of them is gone.
class Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(ConnectRequest request, ParsedUrl url, std::function<void()> on_change)
      : request_(std::move(request)),
        url_(std::move(url)),
        on_change_(std::move(on_change)),
        strand_(net::make_strand(runtime::shared_runtime().io())),
        resolver_(strand_),
        tls_context_(ssl::context::tls_client) {}

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }

  SocketState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::optional<ConnectFailure> connect_failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  bool send_in_flight() const {
    std::lock_guard lock(mutex_);
    return sending_;
  }
  std::optional<Status> take_send_result() {
    std::lock_guard lock(mutex_);
    // Empties the slot, so a result is handed out once.
    return std::exchange(send_result_, std::nullopt);
  }
  std::optional<Incoming> next_incoming() {
    bool resume = false;
    std::optional<Incoming> item;
    {
      std::lock_guard lock(mutex_);
      if (inbox_.empty()) return std::nullopt;
      item = std::move(inbox_.front());
      inbox_.pop_front();
      // The min keeps the unsigned count from wrapping below zero.
      inbox_bytes_ -= std::min(inbox_bytes_, held_bytes(*item));
      // Reading resumes only when the inbox is down to half of both limits, not at the first free
      // place, so that it does not stop and start with every item. With an item limit of 10, say,
      // it would pause at 10 and resume at 5, if the bytes are down to half too.
      if (read_paused_ && inbox_.size() <= kMaxInboxItems / 2 && inbox_bytes_ <= kMaxInboxBytes / 2) {
        read_paused_ = false;
        resume = true;
      }
    }
    if (resume) net::post(strand_, [self = shared_from_this()] { self->resume_reading(); });
    return item;
  }
  bool has_incoming() const {
    std::lock_guard lock(mutex_);
    return !inbox_.empty();
  }
  std::size_t incoming_count() const {
    std::lock_guard lock(mutex_);
    return inbox_.size();
  }

  // False means the payload was dropped because the socket is not open or a send is still running.
  // True means only that the send is queued: its outcome comes later through take_send_result, and
  // an earlier result not yet taken is discarded here.
  bool start_send(OutgoingKind kind, std::string payload) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != SocketState::open || sending_) return false;
      sending_ = true;
      send_result_.reset();
    }
    net::post(strand_, [self = shared_from_this(), kind, payload = std::move(payload)]() mutable {
      self->do_send(kind, std::move(payload));
    });
    return true;
  }

  void abort() {
    net::post(strand_, [self = shared_from_this()] { self->do_abort(); });
  }

 private:
  // At most one of the two streams exists, chosen by the URL scheme in begin. Before that neither
  // does, and f is not called at all. The callers pass generic lambdas because the stream types
  // differ.
  template <class F>
  void with_ws(F&& f) {
    if (plain_) f(*plain_);
    else if (secure_) f(*secure_);
  }

  // Call it with mutex_ released: on_change_ may go straight back into the getters, which lock the
  // same non-recursive mutex. It runs on the strand, not on the caller's thread, and can still
  // come after the handle was dropped, since the abort itself notifies.
  void notify() {
    if (on_change_) on_change_();
  }

  void fail_connect(std::string message, std::optional<int> status = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      // Only the first failure counts. After an abort the cancelled step's handler arrives here
      // too, and it must not replace the message or notify again.
      if (state_ != SocketState::connecting) return;
      state_ = SocketState::failed;
      failure_ = ConnectFailure{std::move(message), status};
    }
    close_transport();
    notify();
  }

  void begin() {
    if (aborted_) return;
    if (url_.tls) {
      boost::system::error_code ec;
      tls_context_.set_default_verify_paths(ec);
      if (!request_.extra_ca_file.empty()) {
        tls_context_.load_verify_file(request_.extra_ca_file, ec);
        if (ec) return fail_connect("TLS CA file: " + ec.message());
      }
      tls_context_.set_verify_mode(ssl::verify_peer);
      // The SSL object takes over the verify mode from the context when it is created, so the
      // context is set up first.
      secure_.emplace(strand_, tls_context_);
      SSL* handle = secure_->next_layer().native_handle();
      // verify_peer alone checks the certificate chain, not whom it was issued to, so the expected
      // address or name has to be set as well. An address is matched as an IP address and is not
      // sent as a server name, since that TLS extension carries DNS names only.
      if (is_ip_literal(url_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_.host.c_str());
      } else {
        SSL_set_tlsext_host_name(handle, url_.host.c_str());
        SSL_set1_host(handle, url_.host.c_str());
      }
    } else {
      plain_.emplace(strand_);
    }
    with_ws([&](auto& ws) {
      // A message above 16,777,216 bytes fails the read and reaches the caller as an error item.
      ws.read_message_max(kMaxMessageBytes);
      ws.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
        // Set before the request's own headers, so that a User-Agent among them replaces it. As
        // set overwrites, a name given twice keeps its last value.
        req.set(beast::http::field::user_agent, "virel-assistant");
        for (const auto& h : headers) req.set(h.name, h.value);
      }));
      // The stream that stores this callback belongs to this object, so a shared pointer here
      // would form a cycle and keep it alive for good. Close frames are left to on_read, which
      // reports them with code and reason.
      ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
        auto self = weak.lock();
        if (!self || kind == websocket::frame_type::close) return;
        self->push(Incoming{kind == websocket::frame_type::ping ? IncomingKind::ping : IncomingKind::pong,
                            std::string(payload), std::nullopt, {}});
      });
    });
    resolver_.async_resolve(url_.host, url_.port,
                            [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->fail_connect("resolve: " + ec.message());
                              self->on_resolved(results);
                            });
  }

  void on_resolved(const tcp::resolver::results_type& results) {
    // The abort may have run after the lookup finished but before this handler did; cancelling has
    // no effect by then, and without the check a new socket would be opened. The later steps check
    // for the same reason.
    if (aborted_) return;
    auto handler = [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
      if (ec) return self->fail_connect("connect: " + ec.message());
      self->on_connected();
    };
    if (plain_) beast::get_lowest_layer(*plain_).async_connect(results, handler);
    else beast::get_lowest_layer(*secure_).async_connect(results, handler);
  }

  void on_connected() {
    if (aborted_) return;
    if (secure_) {
      secure_->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return self->fail_connect("TLS: " + ec.message());
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    if (aborted_) return;
    with_ws([&](auto& ws) {
      ws.async_handshake(response_, url_.host_header, url_.target, [self = shared_from_this()](boost::system::error_code ec) {
        // The server answered, but not with an upgrade. response_ then holds its reply, so a 401
        // gives the status 401 beside the message; the other failures carry no status.
        if (ec == websocket::error::upgrade_declined) {
          int status = static_cast<int>(self->response_.result_int());
          return self->fail_connect("handshake declined with HTTP " + std::to_string(status), status);
        }
        if (ec) return self->fail_connect("handshake: " + ec.message());
        {
          std::lock_guard lock(self->mutex_);
          // An abort that came in before this handler has already set the state to failed, and it
          // must not turn open again.
          if (self->state_ != SocketState::connecting) return;
          self->state_ = SocketState::open;
        }
        self->notify();
        self->read_next();
      });
    });
  }

  static std::size_t held_bytes(const Incoming& item) { return item.data.size() + item.close_reason.size(); }

  // Adds a received item; true when the inbox is now full and reading must pause (the flag is
  // set under the same lock, so a take that makes room sees it and resumes reading).
  bool push(Incoming item) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      // Counted before the move, which may leave the strings empty.
      inbox_bytes_ += held_bytes(item);
      inbox_.push_back(std::move(item));
      // The limits are tested after the item is in, so the inbox can end up above the byte limit;
      // a received item is kept, not refused.
      full = inbox_.size() >= kMaxInboxItems || inbox_bytes_ >= kMaxInboxBytes;
      if (full) read_paused_ = true;
    }
    notify();
    return full;
  }

  // next_incoming can post this when the last read has already ended, for instance while the
  // caller drains what is left after a close. Nothing more may be read then.
  void resume_reading() {
    if (aborted_ || reading_ended_) return;
    read_next();
  }

  void read_next() {
    with_ws([&](auto& ws) {
      // Beast handles incoming pings, pongs and close frames only inside a read, so while reading
      // is paused none of them is seen or answered.
      ws.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_read(ec); });
    });
  }

  void on_read(boost::system::error_code ec) {
    if (!ec) {
      bool text = false;
      with_ws([&](auto& ws) { text = ws.got_text(); });
      bool full = push(Incoming{text ? IncomingKind::text : IncomingKind::binary,
                                beast::buffers_to_string(buffer_.data()), std::nullopt, {}});
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer_.consume(buffer_.size());
      // A full inbox: the next read starts when the caller has made room (resume_reading).
      if (!full) read_next();
      return;
    }
    // An abort puts no item in the inbox; the caller learns of it from the state.
    if (aborted_ || ec == net::error::operation_aborted) return end_reading(std::nullopt);
    if (ec == websocket::error::closed) {
      Incoming item{IncomingKind::close, {}, std::nullopt, {}};
      with_ws([&](auto& ws) {
        const auto& reason = ws.reason();
        // A close frame may come without a code; close_code then stays empty.
        if (reason.code != websocket::close_code::none) item.close_code = static_cast<std::uint16_t>(reason.code);
        item.close_reason = std::string(reason.reason.data(), reason.reason.size());
      });
      // The close handshake ends the stream too: the close comes first (it says why), then the
      // end, so that a reader that passes over control frames still learns that nothing follows.
      push(std::move(item));
      return end_reading(Incoming{IncomingKind::end, "closed by the peer", std::nullopt, {}});
    }
    // The stream stopped without a close frame. These errors count as an end of the connection,
    // the rest as an error item.
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated ||
        ec == net::error::connection_reset || ec == beast::error::timeout)
      return end_reading(Incoming{IncomingKind::end, ec.message(), std::nullopt, {}});
    end_reading(Incoming{IncomingKind::error, ec.message(), std::nullopt, {}});
  }

  // Adds the last item whatever the limits say, so a full inbox cannot hide the end. A state other
  // than open is kept, so a failed connection does not become closed.
  void end_reading(std::optional<Incoming> item) {
    reading_ended_ = true;
    {
      std::lock_guard lock(mutex_);
      if (item) {
        inbox_bytes_ += held_bytes(*item);
        inbox_.push_back(std::move(*item));
      }
      if (state_ == SocketState::open) state_ = SocketState::closed;
    }
    notify();
  }

  void do_send(OutgoingKind kind, std::string payload) {
    if (aborted_ || (!plain_ && !secure_)) return finish_send(fail("socket closed"));
    // net::buffer only points at the bytes, so they must stay in place until the write completes.
    // sending_ sees to that: no other send can replace out_ before finish_send clears it.
    out_ = std::move(payload);
    auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t = 0) {
      if (ec) return self->finish_send(fail(ec.message()));
      self->finish_send({});
    };
    with_ws([&](auto& ws) {
      switch (kind) {
        case OutgoingKind::text:
          ws.text(true);
          ws.async_write(net::buffer(out_), done);
          break;
        case OutgoingKind::binary:
          ws.binary(true);
          ws.async_write(net::buffer(out_), done);
          break;
        case OutgoingKind::ping:
          ws.async_ping(websocket::ping_data(), [done](boost::system::error_code ec) mutable { done(ec); });
          break;
        case OutgoingKind::close:
          ws.async_close(websocket::close_code::normal, [done](boost::system::error_code ec) mutable { done(ec); });
          break;
      }
    });
  }

  void finish_send(Status result) {
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
      send_result_ = std::move(result);
    }
    notify();
  }

  // Cuts the TCP connection with no close frame and no TLS shutdown; operations still pending
  // complete with an error. A failure to close is ignored.
  void close_transport() {
    boost::system::error_code ec;
    if (plain_) beast::get_lowest_layer(*plain_).socket().close(ec);
    if (secure_) beast::get_lowest_layer(*secure_).socket().close(ec);
  }

  void do_abort() {
    // Set first for the handlers that are already queued with success: closing the socket no
    // longer reaches those, and they stop at this flag instead.
    aborted_ = true;
    resolver_.cancel();
    close_transport();
    {
      std::lock_guard lock(mutex_);
      if (state_ == SocketState::connecting) {
        state_ = SocketState::failed;
        failure_ = ConnectFailure{"connect aborted", std::nullopt};
      } else if (state_ == SocketState::open) {
        state_ = SocketState::closed;
      }
    }
    notify();
  }

  ConnectRequest request_;
  ParsedUrl url_;
  std::function<void()> on_change_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  ssl::context tls_context_;
  std::optional<PlainWs> plain_;
  std::optional<SecureWs> secure_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::string out_;
  bool aborted_ = false;        // strand only
  bool reading_ended_ = false;  // strand only

  mutable std::mutex mutex_;
  SocketState state_ = SocketState::connecting;
  std::optional<ConnectFailure> failure_;
  bool sending_ = false;
  std::optional<Status> send_result_;
  std::deque<Incoming> inbox_;
  std::size_t inbox_bytes_ = 0;  // payload and reason bytes held in inbox_
  bool read_paused_ = false;     // no read is running because the inbox was full
};

// The caller's handle: dropping it aborts the connection (the operations still running keep the
// implementation alive until they have seen the abort).
class Handle final : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Handle() override { impl_->abort(); }
  SocketState state() const override { return impl_->state(); }
  std::optional<ConnectFailure> connect_failure() const override { return impl_->connect_failure(); }
  bool start_send(OutgoingKind kind, std::string payload) override { return impl_->start_send(kind, std::move(payload)); }
  bool send_in_flight() const override { return impl_->send_in_flight(); }
  std::optional<Status> take_send_result() override { return impl_->take_send_result(); }
  std::optional<Incoming> next_incoming() override { return impl_->next_incoming(); }
  bool has_incoming() const override { return impl_->has_incoming(); }
  std::size_t incoming_count() const override { return impl_->incoming_count(); }
  void abort() override { impl_->abort(); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

// Returns an error only for a bad URL or header. The connection itself is still being made on
// return, and its later failure shows in state and connect_failure.
Result<std::shared_ptr<WebSocket>> connect(ConnectRequest request, std::function<void()> on_change) {
  auto url = parse_url(request.url);
  if (!url) return fail(url.error());
  // A line break in a name or value would end the header line early and start another one in the
  // request.
  for (const auto& h : request.headers)
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value)) return fail("websocket header is not valid");
  auto impl = std::make_shared<Impl>(std::move(request), std::move(*url), std::move(on_change));
  impl->start();
  return std::shared_ptr<WebSocket>(std::make_shared<Handle>(std::move(impl)));
}

}  // namespace virel::ws
