// A relay socket the test scripts frame by frame: what the session sends is recorded, and a
// reaction per send decides what the relay does while that send is pending (deliver messages,
// close, drop) and how the send ends. The socket keeps the WebSocket client's order: the items
// that end reading (and the closed state) are in place before a send that they cancelled fails.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/websocket.hpp"

namespace virel::testing {

class ScriptedSocket final : public ws::WebSocket {
 public:
  struct Sent {
    ws::OutgoingKind kind;
    std::string payload;
    runtime::SteadyTime at;
  };
  // Runs inside start_send, after the send was recorded and while it is pending; returns the
  // send's result.
  using Reaction = std::function<Status(ScriptedSocket&, const Sent&)>;

  ScriptedSocket(std::function<void()> on_change, std::shared_ptr<runtime::Clock> clock, Reaction reaction)
      : on_change_(std::move(on_change)), clock_(std::move(clock)), reaction_(std::move(reaction)) {}

  // Messages from the relay.
  void deliver(ws::Incoming item) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(item));
    }
    on_change_();
  }
  void deliver_text(std::string text) { deliver({ws::IncomingKind::text, std::move(text), std::nullopt, {}}); }
  // The relay's close frame; `with_end` adds the end of the stream behind it (as the WebSocket
  // client does), else the socket only turns closed.
  void close_from_relay(std::uint16_t code, std::string reason, bool with_end) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back({ws::IncomingKind::close, {}, code, std::move(reason)});
      if (with_end) inbox_.push_back({ws::IncomingKind::end, "closed by the peer", std::nullopt, {}});
      state_ = ws::SocketState::closed;
    }
    on_change_();
  }
  void drop() {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back({ws::IncomingKind::end, "connection reset", std::nullopt, {}});
      state_ = ws::SocketState::closed;
    }
    on_change_();
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // ws::WebSocket
  ws::SocketState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::optional<ws::ConnectFailure> connect_failure() const override { return std::nullopt; }
  bool start_send(ws::OutgoingKind kind, std::string payload) override {
    Sent sent{kind, std::move(payload), clock_->now_steady()};
    {
      std::lock_guard lock(mutex_);
      if (state_ != ws::SocketState::open || sending_) return false;
      sending_ = true;
      sent_.push_back(sent);
    }
    Status result = reaction_ ? reaction_(*this, sent) : Status{};
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
      send_result_ = std::move(result);
    }
    on_change_();
    return true;
  }
  bool send_in_flight() const override {
    std::lock_guard lock(mutex_);
    return sending_;
  }
  std::optional<Status> take_send_result() override {
    std::lock_guard lock(mutex_);
    return std::exchange(send_result_, std::nullopt);
  }
  std::optional<ws::Incoming> next_incoming() override {
    std::lock_guard lock(mutex_);
    if (inbox_.empty()) return std::nullopt;
    ws::Incoming item = std::move(inbox_.front());
    inbox_.erase(inbox_.begin());
    return item;
  }
  bool has_incoming() const override {
    std::lock_guard lock(mutex_);
    return !inbox_.empty();
  }
  std::size_t incoming_count() const override {
    std::lock_guard lock(mutex_);
    return inbox_.size();
  }
  void abort() override {
    {
      std::lock_guard lock(mutex_);
      if (state_ == ws::SocketState::open) state_ = ws::SocketState::closed;
    }
    on_change_();
  }

 private:
  std::function<void()> on_change_;
  std::shared_ptr<runtime::Clock> clock_;
  Reaction reaction_;
  mutable std::mutex mutex_;
  ws::SocketState state_ = ws::SocketState::open;
  bool sending_ = false;
  std::optional<Status> send_result_;
  std::vector<ws::Incoming> inbox_;
  std::vector<Sent> sent_;
};

}  // namespace virel::testing
