// Injectable clock. Code that waits for time to pass (quiet timers, back-offs, delayed tasks) asks
// a Clock instead of the system, so tests can drive time with ManualClock: advance() moves time
// forward and wakes every thread sleeping or waiting on it, and no test ever sleeps through a timer.
//
// Waiting on a condition with a deadline goes through Clock::wait_until together with a WaitPoint
// (a mutex and condition variable kept alive by a shared pointer), so a manual clock can wake the
// waiter when time moves even though the waiter is blocked on its own condition.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace virel::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// A mutex and a condition variable that a waiter blocks on. Shared so that a clock may still
// notify it after the waiter has gone.
struct WaitPoint {
  std::mutex mutex;
  std::condition_variable cv;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now_steady() const = 0;
  virtual SystemTime now_system() const = 0;
  // Blocks until now_steady() has reached `deadline`.
  virtual void sleep_until(SteadyTime deadline) = 0;
  void sleep_for(std::chrono::nanoseconds duration) { sleep_until(now_steady() + duration); }
  // `lock` holds point->mutex. Waits on point->cv until pred() holds or this clock reaches
  // `deadline`; returns pred() at the end (true: the condition, false: the deadline).
  virtual bool wait_until(const std::shared_ptr<WaitPoint>& point, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline, const std::function<bool()>& pred) = 0;
};

// The system's clocks.
class RealClock final : public Clock {
 public:
  SteadyTime now_steady() const override;
  SystemTime now_system() const override;
  void sleep_until(SteadyTime deadline) override;
  bool wait_until(const std::shared_ptr<WaitPoint>& point, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  const std::function<bool()>& pred) override;
};

// The process's real clock (one instance, never destroyed).
const std::shared_ptr<Clock>& real_clock();

// A clock that moves only when told. Starts at an arbitrary steady instant and at the given wall
// time (default: 2026-01-01T00:00:00Z).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1767225600)));

  SteadyTime now_steady() const override;
  SystemTime now_system() const override;
  void sleep_until(SteadyTime deadline) override;
  bool wait_until(const std::shared_ptr<WaitPoint>& point, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  const std::function<bool()>& pred) override;

  // Moves both clocks forward and wakes every sleeper and waiter so they re-check their deadlines.
  void advance(std::chrono::nanoseconds duration);
  // Sets the wall clock alone (it may go backwards, as a real wall clock can).
  void set_system(SystemTime time);

  // Threads currently blocked in sleep_until or wait_until on this clock.
  std::size_t waiters() const;
  // Blocks (in real time, up to `real_timeout`) until at least `count` threads wait on this
  // clock; lets a test advance time only once the code under test has started waiting.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const;

 private:
  void add_waiter(const std::shared_ptr<WaitPoint>& point);
  void remove_waiter(const std::shared_ptr<WaitPoint>& point);

  mutable std::mutex mutex_;
  mutable std::condition_variable waiters_changed_;
  std::chrono::nanoseconds offset_{0};
  SteadyTime steady_start_;
  SystemTime system_now_;
  std::vector<std::shared_ptr<WaitPoint>> waiting_;
  std::shared_ptr<WaitPoint> sleep_point_ = std::make_shared<WaitPoint>();
};

// A one-shot stop flag that a waiting thread can sleep on: "wait until the deadline or until
// someone stops me". Used for delayed start-up tasks, watchdogs and back-offs.
class StopSignal {
 public:
  void stop();
  bool stopped() const;
  // Returns true when stopped before (or at) the deadline, false when the deadline came first.
  bool wait_until(Clock& clock, SteadyTime deadline);
  bool wait_for(Clock& clock, std::chrono::nanoseconds duration) {
    return wait_until(clock, clock.now_steady() + duration);
  }

 private:
  std::shared_ptr<WaitPoint> point_ = std::make_shared<WaitPoint>();
  bool stopped_ = false;
};

}  // namespace virel::runtime
