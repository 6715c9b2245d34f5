// Fire-and-forget jobs that are still waited for before their owner goes (see background.hpp).
#include "auth/background.hpp"

#include <exception>
#include <memory>
#include <system_error>

namespace virel::auth {

BackgroundTasks::~BackgroundTasks() {
  wait_idle();
  std::lock_guard lock(mutex_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BackgroundTasks::reap_locked() {
  for (auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();  // the thread has left its job; joining only waits for its last instructions
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

void BackgroundTasks::spawn(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  reap_locked();
  ++running_;
  auto shared_job = std::make_shared<std::function<void()>>(std::move(job));
  try {
    threads_.emplace_back([this, shared_job] {
      try {
        (*shared_job)();
      } catch (...) {
        // Jobs report their own failures; an escaped exception must not end the process.
      }
      std::lock_guard inner(mutex_);
      finished_.push_back(std::this_thread::get_id());
      --running_;
      idle_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: do the work here rather than lose it.
    --running_;
    lock.unlock();
    try {
      (*shared_job)();
    } catch (...) {
    }
  }
}

void BackgroundTasks::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
  reap_locked();
}

bool BackgroundTasks::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!idle_.wait_until(lock, deadline, [&] { return running_ == 0; })) return false;
  reap_locked();
  return true;
}

}  // namespace virel::auth
