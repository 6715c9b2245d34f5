// Real and manual clocks; see clock.hpp.
#include "runtime/clock.hpp"

#include <algorithm>
#include <thread>

namespace virel::runtime {

SteadyTime RealClock::now_steady() const { return std::chrono::steady_clock::now(); }
SystemTime RealClock::now_system() const { return std::chrono::system_clock::now(); }
void RealClock::sleep_until(SteadyTime deadline) { std::this_thread::sleep_until(deadline); }

bool RealClock::wait_until(const std::shared_ptr<WaitPoint>& point, std::unique_lock<std::mutex>& lock,
                           SteadyTime deadline, const std::function<bool()>& pred) {
  return point->cv.wait_until(lock, deadline, pred);
}

const std::shared_ptr<Clock>& real_clock() {
  // Intentionally never destroyed: threads may still read the clock during process exit.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

ManualClock::ManualClock(SystemTime system_start)
    : steady_start_(SteadyTime(std::chrono::hours(24))), system_now_(system_start) {}

SteadyTime ManualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_start_ + offset_;
}

SystemTime ManualClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

void ManualClock::add_waiter(const std::shared_ptr<WaitPoint>& point) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(point);
  waiters_changed_.notify_all();
}

void ManualClock::remove_waiter(const std::shared_ptr<WaitPoint>& point) {
  std::lock_guard lock(mutex_);
  auto found = std::find(waiting_.begin(), waiting_.end(), point);
  if (found != waiting_.end()) waiting_.erase(found);
  waiters_changed_.notify_all();
}

// Lock order: a waiter holds its WaitPoint's mutex, then takes mutex_ (to read the time or to
// register). advance() never holds mutex_ while it takes a WaitPoint's mutex, so the two cannot
// deadlock; taking the WaitPoint's mutex before notifying closes the gap between a waiter's
// deadline check and its wait.
bool ManualClock::wait_until(const std::shared_ptr<WaitPoint>& point, std::unique_lock<std::mutex>& lock,
                             SteadyTime deadline, const std::function<bool()>& pred) {
  add_waiter(point);
  bool result = false;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (now_steady() >= deadline) break;
    point->cv.wait(lock);
  }
  remove_waiter(point);
  return result;
}

void ManualClock::sleep_until(SteadyTime deadline) {
  std::unique_lock lock(sleep_point_->mutex);
  wait_until(sleep_point_, lock, deadline, [] { return false; });
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::vector<std::shared_ptr<WaitPoint>> to_wake;
  {
    std::lock_guard lock(mutex_);
    offset_ += duration;
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(duration);
    to_wake = waiting_;
  }
  for (const auto& point : to_wake) {
    { std::lock_guard point_lock(point->mutex); }
    point->cv.notify_all();
  }
}

void ManualClock::set_system(SystemTime time) {
  std::lock_guard lock(mutex_);
  system_now_ = time;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return waiters_changed_.wait_for(lock, real_timeout, [&] { return waiting_.size() >= count; });
}

void StopSignal::stop() {
  {
    std::lock_guard lock(point_->mutex);
    stopped_ = true;
  }
  point_->cv.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(point_->mutex);
  return stopped_;
}

bool StopSignal::wait_until(Clock& clock, SteadyTime deadline) {
  std::unique_lock lock(point_->mutex);
  return clock.wait_until(point_, lock, deadline, [this] { return stopped_; });
}

}  // namespace virel::runtime
