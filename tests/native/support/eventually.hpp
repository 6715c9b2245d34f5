// Test helper: polls a condition that another thread makes true, with a deadline instead of a sleep.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace virel::testing {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace virel::testing
