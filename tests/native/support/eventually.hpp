// Test helper: polls a condition that another thread makes true, with a deadline instead of a sleep.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace virel::testing {

// The default deadline is generous: it costs nothing when the condition comes, and a sanitizer
// build on a busy two-core machine can be twenty times slower than a quiet developer machine.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace virel::testing
