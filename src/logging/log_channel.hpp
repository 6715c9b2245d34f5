// The log channel: a bounded multi-producer, single-consumer queue between every logging thread
// and the log sink. Producers never wait: try_send either places the value in a free slot
// (a lock-free ring in the manner of D. Vyukov's bounded queue) or reports the channel full or
// closed at once. The only lock a producer can touch is the sink's wake-up point, and only the
// first producer after the sink went to sleep on an empty channel touches it, to wake it.
//
// The consumer waits with a deadline through a runtime::Clock, so tests drive the sink's quiet
// timer with a ManualClock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/clock.hpp"

namespace virel::logging {

enum class LogSend { sent, full, closed };
enum class LogRecv { item, timeout, closed };

template <class T>
class LogChannel {
 public:
  explicit LogChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), cells_(capacity_) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
  LogChannel(const LogChannel&) = delete;
  LogChannel& operator=(const LogChannel&) = delete;

  std::size_t capacity() const { return capacity_; }

  LogSend try_send(T value) {
    if (closed_.load(std::memory_order_acquire)) return LogSend::closed;
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    while (true) {
      cell = &cells_[pos % capacity_];
      std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return LogSend::full;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    cell->value.emplace(std::move(value));
    cell->sequence.store(pos + 1, std::memory_order_release);
    wake_consumer();
    return LogSend::sent;
  }

  // A hint for producers: true when the slot the next send would take is still occupied, so the
  // send would report full. Lets a caller skip building a value that would be dropped.
  bool looks_full() const {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    std::size_t seq = cells_[pos % capacity_].sequence.load(std::memory_order_acquire);
    return static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos) < 0;
  }

  // Consumer only. The oldest value, or none when the channel is empty right now.
  std::optional<T> try_recv() {
    std::size_t pos = head_;
    Cell& cell = cells_[pos % capacity_];
    std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    if (seq != pos + 1) return std::nullopt;
    std::optional<T> out = std::move(cell.value);
    cell.value.reset();
    head_ = pos + 1;
    cell.sequence.store(pos + capacity_, std::memory_order_release);
    received_.fetch_add(1, std::memory_order_relaxed);
    return out;
  }

  // Consumer only: waits for a value until `deadline` on `clock`. Values still queued when the
  // channel is closed are delivered before `closed`.
  LogRecv recv_until(runtime::Clock& clock, runtime::SteadyTime deadline, std::optional<T>& out) {
    while (true) {
      if ((out = try_recv())) return LogRecv::item;
      if (closed_.load(std::memory_order_acquire)) {
        if ((out = try_recv())) return LogRecv::item;
        return LogRecv::closed;
      }
      std::unique_lock lock(point_->mutex);
      sleeping_.store(true, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      idle_ = Idle{received_.load(std::memory_order_relaxed), idle_.sleeps + 1};
      bool ready = clock.wait_until(point_, lock, deadline, [&] { return has_value() || closed_.load(); });
      sleeping_.store(false, std::memory_order_relaxed);
      lock.unlock();
      if (!ready) {
        if ((out = try_recv())) return LogRecv::item;
        return LogRecv::timeout;
      }
    }
  }

  // Either end: no further sends; queued values can still be received.
  void close() {
    closed_.store(true, std::memory_order_release);
    sleeping_.store(false);
    std::lock_guard lock(point_->mutex);
    point_->cv.notify_all();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Tests: the consumer's last wait began after it had received `received` values; `sleeps`
  // counts such waits. Lets a test move a manual clock only once the consumer waits again.
  struct Idle {
    std::uint64_t received = 0;
    std::uint64_t sleeps = 0;
  };
  Idle idle_state() const {
    std::lock_guard lock(point_->mutex);
    return idle_;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    std::optional<T> value;
  };

  bool has_value() const {
    const Cell& cell = cells_[head_ % capacity_];
    return cell.sequence.load(std::memory_order_acquire) == head_ + 1;
  }

  void wake_consumer() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false)) {
      std::lock_guard lock(point_->mutex);
      point_->cv.notify_one();
    }
  }

  const std::size_t capacity_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::size_t head_ = 0;  // consumer only
  std::atomic<bool> closed_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<std::uint64_t> received_{0};
  Idle idle_;  // guarded by point_->mutex
  std::shared_ptr<runtime::WaitPoint> point_ = std::make_shared<runtime::WaitPoint>();
};

}  // namespace virel::logging
