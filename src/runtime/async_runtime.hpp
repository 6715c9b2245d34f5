// The async runtime: a worker pool for short tasks and a blocking pool for work that may block
// (network calls, the credential store, waiting for a worker's reply).
//
// The worker pool is a Boost.Asio io_context run by N threads; spawn() posts a task to it, and
// io() lets code use Asio timers and sockets on the same threads. spawn_blocking() hands a task
// to a separate, growing pool of threads (idle threads end after a while), so blocking work never
// starves the workers. A task that throws is logged and dropped; it never ends a thread.
//
// The program has one shared runtime (shared_runtime(), built on first use and kept until exit)
// and may build dedicated ones, for example the single-worker "log-sink" runtime. Thread names
// are given to the OS shortened to 15 bytes (the kernel's limit); the full name is kept in logs.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/result.hpp"

namespace virel::runtime {

// Names the calling thread; names longer than 15 bytes are cut (at a UTF-8 boundary) for the OS.
void set_current_thread_name(std::string_view name);
// The OS form of a thread name: at most 15 bytes, cut at a UTF-8 character boundary.
std::string os_thread_name(std::string_view name);

struct RuntimeOptions {
  std::string name = "virel-worker";          // worker thread name
  std::size_t workers = 0;                    // 0: the number of CPUs, at least 2
  std::string blocking_name = "virel-blocking";
  std::size_t max_blocking_threads = 64;
  std::chrono::milliseconds blocking_idle{10000};  // an idle blocking thread ends after this
};

class Runtime {
 public:
  // Starts the worker threads; fails when a thread cannot be created.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options);
  // A runtime with exactly one worker thread called `thread_name`.
  static Result<std::unique_ptr<Runtime>> create_single_worker(std::string thread_name);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread. After shutdown() the task is dropped.
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool. After shutdown() the task is dropped.
  void spawn_blocking(std::function<void()> task);

  // spawn_blocking with the task's result (or its exception) delivered through a future.
  template <class F>
  auto submit_blocking(F task) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto future = packaged->get_future();
    spawn_blocking([packaged] { (*packaged)(); });
    return future;
  }

  boost::asio::io_context& io() { return io_; }
  const std::string& name() const { return options_.name; }
  std::size_t worker_count() const { return workers_.size(); }
  std::size_t blocking_thread_count() const;

  // Stops accepting tasks, drops queued ones, waits for running ones, joins every thread.
  // Must not be called from one of this runtime's own threads. Safe to call twice.
  void shutdown();

 private:
  explicit Runtime(RuntimeOptions options);
  void blocking_thread_main();

  RuntimeOptions options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;

  mutable std::mutex blocking_mutex_;
  std::condition_variable blocking_cv_;
  std::deque<std::function<void()>> blocking_queue_;
  std::vector<std::thread> blocking_threads_;  // includes finished ones until joined
  std::vector<std::thread::id> finished_blocking_;
  std::size_t blocking_alive_ = 0;
  std::size_t blocking_idle_ = 0;
  bool stopping_ = false;
};

// The program's shared runtime, built on first use; lives until the process exits.
Runtime& shared_runtime();

}  // namespace virel::runtime
