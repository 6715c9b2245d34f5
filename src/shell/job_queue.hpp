// The queue of main-thread jobs of a window-system back end. Jobs posted from any thread wait here
// until the main loop takes them; when the loop ends the queue closes: the jobs still waiting are
// dropped (destroying a job answers whoever waits on it, see main_thread.hpp) and later posts
// fail at once, so no caller waits for a job that nobody will run.
#pragma once
#include <deque>
#include <functional>
#include <mutex>

#include "runtime/result.hpp"

namespace virel::shell {

class JobQueue {
 public:
  // Queues `job`; `wake` runs (under the queue's lock) when the queue was empty, to have the main
  // loop call take_all(). Fails once the queue is closed; the job is then dropped at once.
  Status post(std::function<void()> job, const std::function<void()>& wake);
  // Everything queued so far, in order (main thread).
  std::deque<std::function<void()>> take_all();
  // Closes the queue and drops what is waiting, outside the lock.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

}  // namespace virel::shell
