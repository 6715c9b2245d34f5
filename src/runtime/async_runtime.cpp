// Worker pool on Boost.Asio and a growing blocking pool; see async_runtime.hpp.
#include "runtime/async_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <boost/asio/post.hpp>

#include "runtime/log.hpp"

namespace virel::runtime {
namespace {

constexpr std::string_view kTarget = "virel_assistant_lib::runtime";

// An exception that left a blocking thread's main function would terminate the program, so it
// stops here. Tasks from submit_blocking don't get this far with theirs: the packaged_task stores
// it in the future.
void run_guarded(const std::function<void()>& task, std::string_view pool) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kTarget, "runtime: task on {} failed: {}", pool, e.what());
  } catch (...) {
    log::error(kTarget, "runtime: task on {} failed with an unknown exception", pool);
  }
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  // With 14 ASCII bytes and a two-byte character, name[15] is a continuation byte, so cut moves to
  // 14 and the whole character is dropped.
  std::size_t cut = 15;
  // Step back over UTF-8 continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  std::string os_name = os_thread_name(name);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  // hardware_concurrency() may return 0 when the count is unknown; the minimum of 2 covers that
  // too.
  if (options.workers == 0) options.workers = std::max(2u, std::thread::hardware_concurrency());
  if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(options)));
  // Must exist before the workers start: without it run() returns as soon as there is no work, and
  // the threads would end.
  runtime->guard_.emplace(boost::asio::make_work_guard(runtime->io_));
  try {
    for (std::size_t i = 0; i < runtime->options_.workers; ++i) {
      // The threads keep this raw pointer. It stays valid when the unique_ptr is moved to the
      // caller, and shutdown() joins them before the object goes away.
      Runtime* self = runtime.get();
      runtime->workers_.emplace_back([self] {
        set_current_thread_name(self->options_.name);
        for (;;) {
          try {
            // A handler's exception leaves run() but does not stop the io_context, so the loop can
            // call run() again without a restart. A normal return means it was stopped.
            self->io_.run();
            return;
          } catch (const std::exception& e) {
            log::error(kTarget, "runtime: handler on {} failed: {}", self->options_.name, e.what());
          } catch (...) {
            log::error(kTarget, "runtime: handler on {} failed", self->options_.name);
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Joins the workers that did start.
    runtime->shutdown();
    return fail(std::string("runtime: cannot start worker thread: ") + e.what());
  }
  return runtime;
}

Result<std::unique_ptr<Runtime>> Runtime::create_single_worker(std::string thread_name) {
  RuntimeOptions options;
  // Reads thread_name before the next line moves it away.
  options.blocking_name = thread_name + "-blocking";
  options.name = std::move(thread_name);
  options.workers = 1;
  options.max_blocking_threads = 4;
  return create(std::move(options));
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(blocking_mutex_);
    if (stopping_) return;
  }
  boost::asio::post(io_, [task = std::move(task), this] { run_guarded(task, options_.name); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(blocking_mutex_);
  if (stopping_) return;
  blocking_queue_.push_back(std::move(task));
  // A notified thread still counts as idle until it gets the lock back, so idle threads are
  // compared with the queue length, not with zero. One idle thread and two queued tasks therefore
  // start another thread. At the thread limit the task waits until a running one finishes.
  if (blocking_idle_ >= blocking_queue_.size() || blocking_alive_ >= options_.max_blocking_threads) {
    blocking_cv_.notify_one();
    return;
  }
  // Reap threads that ended on their own before adding one.
  for (auto id : finished_blocking_) {
    auto found = std::find_if(blocking_threads_.begin(), blocking_threads_.end(),
                              [id](const std::thread& t) { return t.get_id() == id; });
    if (found != blocking_threads_.end()) {
      // Joining under the lock cannot deadlock: a thread lists its id as its last step under this
      // same mutex, so it needs the lock no more.
      found->join();
      blocking_threads_.erase(found);
    }
  }
  finished_blocking_.clear();
  try {
    blocking_threads_.emplace_back([this] { blocking_thread_main(); });
    // The new thread needs the mutex held here before it can touch the counters, so it cannot
    // count itself out before it is counted in.
    ++blocking_alive_;
  } catch (const std::system_error& e) {
    // The queued task waits for an existing thread; with none at all it would never run.
    if (blocking_alive_ == 0) {
      // The lock has been held since the push, so the last entry is still this task.
      blocking_queue_.pop_back();
      log::error(kTarget, "runtime: cannot start a blocking thread: {}", e.what());
    }
  }
}

void Runtime::blocking_thread_main() {
  set_current_thread_name(options_.blocking_name);
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    ++blocking_idle_;
    // The condition is tested before waiting, so a thread coming back from a task takes the next
    // one at once. False means the idle time ran out with an empty queue.
    bool woke = blocking_cv_.wait_for(lock, options_.blocking_idle,
                                      [this] { return stopping_ || !blocking_queue_.empty(); });
    --blocking_idle_;
    if (stopping_ || !woke) break;
    auto task = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    // Runs the task unlocked, so that it can call spawn_blocking itself and other threads can take
    // work.
    lock.unlock();
    run_guarded(task, options_.blocking_name);
    lock.lock();
  }
  --blocking_alive_;
  // A thread cannot join itself, so it leaves its id for a later spawn_blocking to reap.
  finished_blocking_.push_back(std::this_thread::get_id());
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lock(blocking_mutex_);
  return blocking_alive_;
}

void Runtime::shutdown() {
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(blocking_mutex_);
    stopping_ = true;
    // Dropping a task queued by submit_blocking destroys its packaged_task, so a caller waiting on
    // the future gets a broken_promise error instead of hanging.
    blocking_queue_.clear();
    // The threads are moved out so they can be joined without the lock, which each of them needs
    // in order to finish.
    blocking.swap(blocking_threads_);
    finished_blocking_.clear();
  }
  blocking_cv_.notify_all();
  for (auto& thread : blocking)
    if (thread.joinable()) thread.join();

  if (guard_) guard_->reset();
  // Comes after the blocking threads are joined, so a blocking task that is still running can rely
  // on the workers until it ends. Handlers not yet started are not run.
  io_.stop();
  for (auto& thread : workers_)
    if (thread.joinable()) thread.join();
  workers_.clear();
}

Runtime& shared_runtime() {
  // Built once, never destroyed: tasks may still run while the process exits.
  static Runtime* runtime = [] {
    // Threads that make the first call at the same time wait for this one initialisation and get
    // the same runtime.
    auto created = Runtime::create(RuntimeOptions{});
    if (!created) {
      std::fprintf(stderr, "shared runtime: %s\n", created.error().c_str());
      std::abort();
    }
    return created->release();
  }();
  return *runtime;
}

}  // namespace virel::runtime
