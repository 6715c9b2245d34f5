// The session state of the program and its process-wide instance (see auth_context.hpp).
#include "auth/auth_context.hpp"

#include <chrono>
#include <thread>

namespace virel::auth {

std::uint64_t unix_time_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void TokenLock::lock() {
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

bool TokenLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id());
  return true;
}

void TokenLock::unlock() {
  owner_.store(std::thread::id{});
  mutex_.unlock();
}

bool TokenLock::held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

AuthContext::AuthContext() : AuthContext(Options{}) {}

AuthContext::AuthContext(Options options)
    : identity_(std::move(options.identity)),
      clock_(options.clock ? std::move(options.clock) : UnixClock(unix_time_secs)),
      tokens_(std::move(options.store)) {}

AuthContext::~AuthContext() { wait_background(); }

void AuthContext::wait_background() {
  tasks_.wait_idle();
  tokens_.wait_background_writes();
}

AuthContext& auth_context() {
  static AuthContext* instance = new AuthContext();
  return *instance;
}

bool flush_session_state(AuthContext& ctx, std::chrono::steady_clock::time_point deadline) {
  ctx.cancel_for_exit();
  // A refresh that had its answer before the cancel installs it and schedules its write while it
  // holds the token lock: wait for it to let go, so that write is among those flushed.
  while (!ctx.token_lock().try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx.token_lock().unlock();
  return ctx.tokens().flush_until(deadline);
}

}  // namespace virel::auth
