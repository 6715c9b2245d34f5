// Background work of the session code (token-bundle writes after a refresh, the session warm-up):
// fire-and-forget jobs that must still finish before their owner goes away. Jobs run on threads
// owned here; wait_idle() lets tests and the exit path wait for everything started so far, and
// the destructor waits too, so no job outlives the state it touches.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace virel::auth {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Starts `job` at once on a thread of its own and returns without waiting (when no thread can
  // be created, the job runs on the caller's thread instead).
  void spawn(std::function<void()> job);

  // Waits until every job started so far (and every job those started) has ended.
  void wait_idle();
  // The same with a deadline; false when jobs were still running at the deadline.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  void reap_locked();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace virel::auth
