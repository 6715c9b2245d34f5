// Test helpers for code that waits on a WebSocket: a condition the socket's change callback
// wakes, and scripting of the stand-in's relay.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "standin.hpp"

namespace virel::testing {

class ChangeWaiter {
 public:
  // The returned function holds its own reference to the shared state, so a socket thread may
  // still call it after the ChangeWaiter is gone.
  std::function<void()> callback() {
    return [state = state_] {
      { std::lock_guard lock(state->mutex); ++state->changes; }
      state->cv.notify_all();
    };
  }
  // Waits (real time) until pred() holds; false after `limit`.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    // wait_for calls this predicate with the lock held. The lock is dropped around pred() because
    // pred may run code that fires the callback, which takes the same mutex and would deadlock.
    return state_->cv.wait_for(lock, limit, [&] {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      return ok;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned long changes = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Status script_relay(StandIn& service, const nlohmann::json& script) {
  auto answer = service.control("POST", "/__control/stt/script", &script);
  if (!answer) return fail(answer.error());
  return {};
}

inline Result<nlohmann::json> relay_attempts(StandIn& service) {
  return service.control("GET", "/__control/stt/attempts");
}

inline Result<nlohmann::json> wait_relay_attempts(StandIn& service, int count, bool ended,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string query = "/__control/stt/wait?count=" + std::to_string(count) + "&timeout_ms=" +
                      std::to_string(limit.count()) + (ended ? "&ended=1" : "");
  auto waited = service.control("GET", query);
  if (!waited) return fail(waited.error());
  return relay_attempts(service);
}

}  // namespace virel::testing
