// Waiting on several sources at once.
//
// A Waker is one consumer's wake-up point: every source the consumer watches (a channel's
// receiving end, a one-shot, a one-permit signal, a watch) is given the consumer's Waker and
// calls wake() after each change. The consumer takes epoch() before it checks its sources, and
// when none is ready sleeps in wait_until(clock, deadline, epoch), which returns at once when a
// wake() happened after the epoch was taken: no wake-up is lost between the check and the sleep,
// and no lock is ever held across two sources. The clock is injectable, so tests drive deadlines
// with a ManualClock.
//
// The one-shot channel, the one-permit signal and the watch below all accept a Waker. Each also
// has its own blocking wait for callers that wait on it alone.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"

namespace virel::runtime {

class Waker {
 public:
  void wake() {
    {
      std::lock_guard lock(point_->mutex);
      ++epoch_;
    }
    point_->cv.notify_all();
  }
  std::uint64_t epoch() const {
    std::lock_guard lock(point_->mutex);
    return epoch_;
  }
  // Sleeps until a wake() after `since`, or the deadline; true when woken.
  bool wait_until(Clock& clock, SteadyTime deadline, std::uint64_t since) {
    std::unique_lock lock(point_->mutex);
    return clock.wait_until(point_, lock, deadline, [&] { return epoch_ != since; });
  }

 private:
  std::shared_ptr<WaitPoint> point_ = std::make_shared<WaitPoint>();
  std::uint64_t epoch_ = 0;
};

// A slot for the one Waker watching a source; wake() is called outside the source's own lock.
class WakerSlot {
 public:
  void set(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }
  void wake() {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex_);
      waker = waker_;
    }
    if (waker) waker->wake();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Waker> waker_;
};

// The empty payload of signals that carry no value.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// ---- one-shot channel -----------------------------------------------------------------------

enum class OneShotState { pending, value, dropped };

namespace detail {
template <class T>
struct OneShotCore {
  std::shared_ptr<WaitPoint> point = std::make_shared<WaitPoint>();
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
  WakerSlot waker;
};
}  // namespace detail

// Sends at most one value. Destroying it without sending tells the receiver "dropped".
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // False when the receiver is gone (the value is dropped) or the sender is empty.
  bool send(T value) {
    if (!core_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(core_->point->mutex);
      if (!core_->receiver_gone) {
        core_->value = std::move(value);
        delivered = true;
      }
      core_->sender_gone = true;
    }
    core_->point->cv.notify_all();
    core_->waker.wake();
    core_.reset();
    return delivered;
  }
  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->point->mutex);
    return !core_->receiver_gone;
  }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->point->mutex);
      core_->sender_gone = true;
    }
    core_->point->cv.notify_all();
    core_->waker.wake();
    core_.reset();
  }
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  void set_waker(std::shared_ptr<Waker> waker) {
    if (core_) core_->waker.set(std::move(waker));
  }
  // pending, value (take() gives it) or dropped (the sender went away without a value).
  OneShotState state() const {
    if (!core_) return OneShotState::dropped;
    std::lock_guard lock(core_->point->mutex);
    return state_locked();
  }
  bool ready() const { return state() != OneShotState::pending; }
  // The value once state() is value; nothing otherwise. A value is taken once.
  std::optional<T> take() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->point->mutex);
    if (!core_->value || core_->taken) return std::nullopt;
    core_->taken = true;
    return std::move(core_->value);
  }
  // Blocks until the value arrives or the sender is dropped.
  std::optional<T> wait() {
    if (!core_) return std::nullopt;
    {
      std::unique_lock lock(core_->point->mutex);
      core_->point->cv.wait(lock, [&] { return core_->sender_gone; });
    }
    return take();
  }
  // As wait(), giving up at the deadline: state() tells which.
  OneShotState wait_until(Clock& clock, SteadyTime deadline) {
    if (!core_) return OneShotState::dropped;
    std::unique_lock lock(core_->point->mutex);
    clock.wait_until(core_->point, lock, deadline, [&] { return core_->sender_gone; });
    return state_locked();
  }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  OneShotState state_locked() const {
    if (core_->value) return OneShotState::value;
    return core_->sender_gone ? OneShotState::dropped : OneShotState::pending;
  }
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->point->mutex);
      core_->receiver_gone = true;
    }
    core_.reset();
  }
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot_channel() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

// ---- one-permit signal ----------------------------------------------------------------------

// notify() wakes the waiter; a notification while nobody waits is kept (one permit) and
// satisfies the next take. Shared by pointer between the side that raises and the side that waits.
class PermitSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(point_->mutex);
      permit_ = true;
    }
    point_->cv.notify_all();
    waker_.wake();
  }
  // Consumes the permit; true when there was one.
  bool try_take() {
    std::lock_guard lock(point_->mutex);
    return std::exchange(permit_, false);
  }
  bool pending() const {
    std::lock_guard lock(point_->mutex);
    return permit_;
  }
  // Waits for (and consumes) the permit until the deadline; true when taken.
  bool wait_until(Clock& clock, SteadyTime deadline) {
    std::unique_lock lock(point_->mutex);
    if (!clock.wait_until(point_, lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }
  void set_waker(std::shared_ptr<Waker> waker) { waker_.set(std::move(waker)); }

 private:
  std::shared_ptr<WaitPoint> point_ = std::make_shared<WaitPoint>();
  bool permit_ = false;
  WakerSlot waker_;
};

}  // namespace virel::runtime
