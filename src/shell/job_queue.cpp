/*
 * Passes jobs to the main loop in batches: post() appends under the mutex, take_all() moves the
 * whole deque out in one step, and close() sets a flag that is never cleared.
 */
#include "shell/job_queue.hpp"

#include <utility>

namespace virel::shell {

Status JobQueue::post(std::function<void()> job, const std::function<void()>& wake) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      const bool was_empty = jobs_.empty();
      jobs_.push_back(std::move(job));
      // Three posts before the next take_all() cause one wake, since that call collects all three.
      if (was_empty && wake) wake();
      return {};
    }
  }
  job = nullptr;  // dropped outside the lock: its destructor may answer a waiting caller
  return fail("event loop has ended");
}

std::deque<std::function<void()>> JobQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(jobs_, {});
}

void JobQueue::close() {
  // Declared outside the locked scope so the jobs are destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
}

bool JobQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace virel::shell
