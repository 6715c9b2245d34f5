// Test helper: a manual clock that counts the sleeps begun on it. Once a sleep is counted its
// deadline is fixed, so a test may advance time without racing the code under test.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/clock.hpp"

namespace virel::testing {

class SteppedClock final : public runtime::Clock {
 public:
  runtime::SteadyTime now_steady() const override { return manual.now_steady(); }
  runtime::SystemTime now_system() const override { return manual.now_system(); }
  void sleep_until(runtime::SteadyTime deadline) override {
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
      cv_.notify_all();
    }
    manual.sleep_until(deadline);
  }
  bool wait_until(const std::shared_ptr<runtime::WaitPoint>& point, std::unique_lock<std::mutex>& lock,
                  runtime::SteadyTime deadline, const std::function<bool()>& pred) override {
    return manual.wait_until(point, lock, deadline, pred);
  }
  // Waits (real time, up to 20 s) until `count` sleeps have begun.
  bool wait_sleeps(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ >= count; });
  }
  int sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void advance(std::chrono::nanoseconds d) { manual.advance(d); }
  runtime::ManualClock manual;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int sleeps_ = 0;
};

}  // namespace virel::testing
