// Multi-producer channels between threads and tasks.
//
// bounded_channel(capacity) gives a Sender (copyable; every copy is a producer) and a Receiver
// (move-only; one consumer). try_send never blocks: it reports `full` when the channel holds
// `capacity` values and `closed` when the receiver is gone or someone closed the channel, so
// callers can drop, count or report each case on its own ("… queue is full" vs "… worker
// disconnected"). The channel closes when the receiver is destroyed, when close() is called on
// either end, or when the last sender is destroyed; values already queued can still be received
// after the senders are gone. unbounded_channel() is the same without a capacity.
//
// Waiting with a deadline takes a Clock, so tests drive receive time-outs with a ManualClock.
#pragma once
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/waker.hpp"

namespace virel::runtime {

enum class SendResult { sent, full, closed };

enum class RecvStatus { item, timeout, closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> value;  // set when status == item
};

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::shared_ptr<WaitPoint> point = std::make_shared<WaitPoint>();
  std::deque<T> queue;  // guarded by point->mutex
  std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;
  bool receiver_alive = true;
  WakerSlot waker;  // the consumer's multi-source wait, if it uses one
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      core_ = other.core_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Never blocks. On `full` or `closed` the value is dropped.
  SendResult try_send(T value) {
    if (!core_) return SendResult::closed;
    {
      std::lock_guard lock(core_->point->mutex);
      if (core_->closed) return SendResult::closed;
      if (core_->queue.size() >= core_->capacity) return SendResult::full;
      core_->queue.push_back(std::move(value));
    }
    core_->point->cv.notify_all();
    core_->waker.wake();
    return SendResult::sent;
  }

  // Blocks until there is room or the channel closes (for producers that must not drop values).
  SendResult send(T value) {
    if (!core_) return SendResult::closed;
    {
      std::unique_lock lock(core_->point->mutex);
      core_->point->cv.wait(lock, [&] { return core_->closed || core_->queue.size() < core_->capacity; });
      if (core_->closed) return SendResult::closed;
      core_->queue.push_back(std::move(value));
    }
    core_->point->cv.notify_all();
    core_->waker.wake();
    return SendResult::sent;
  }

  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->point->mutex);
      core_->closed = true;
    }
    core_->point->cv.notify_all();
    core_->waker.wake();
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->point->mutex);
    return core_->closed;
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->point->mutex);
    return core_->queue.size();
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->point->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->point->mutex);
      last = --core_->senders == 0;
      if (last) core_->closed = true;
    }
    if (last) {
      core_->point->cv.notify_all();
      core_->waker.wake();
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a value arrives (returned) or the channel is closed and empty (nullopt).
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->point->mutex);
    core_->point->cv.wait(lock, [&] { return !core_->queue.empty() || core_->closed; });
    return pop_locked();
  }

  // Waits until a value arrives, the channel is closed and empty, or `clock` reaches `deadline`.
  Received<T> recv_until(Clock& clock, SteadyTime deadline) {
    if (!core_) return {RecvStatus::closed, std::nullopt};
    std::unique_lock lock(core_->point->mutex);
    bool ready = clock.wait_until(core_->point, lock, deadline,
                                  [&] { return !core_->queue.empty() || core_->closed; });
    if (!ready) return {RecvStatus::timeout, std::nullopt};
    auto value = pop_locked();
    if (!value) return {RecvStatus::closed, std::nullopt};
    return {RecvStatus::item, std::move(value)};
  }

  // Never blocks: a value, or nullopt when none is queued (closed_out tells a closed channel).
  std::optional<T> try_recv(bool* closed_out = nullptr) {
    if (!core_) {
      if (closed_out) *closed_out = true;
      return std::nullopt;
    }
    std::lock_guard lock(core_->point->mutex);
    if (closed_out) *closed_out = core_->closed && core_->queue.empty();
    return pop_locked();
  }

  // Registers the consumer's Waker: it is woken after every send and when the channel closes.
  void set_waker(std::shared_ptr<Waker> waker) {
    if (core_) core_->waker.set(std::move(waker));
  }

  // Closes the channel: senders get `closed` from now on; queued values stay receivable.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->point->mutex);
      core_->closed = true;
    }
    core_->point->cv.notify_all();
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->point->mutex);
    return core_->queue.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->queue.front()));
    core_->queue.pop_front();
    core_->point->cv.notify_all();  // room for a blocked send()
    return value;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace virel::runtime
