// The meeting side of sign-out: waits until no capture start or stop is in progress, stops a
// running capture or current meeting through the capture's stop body, then resets the
// per-meeting fields of AppState (dropping an in-flight coach request cancels it) and wakes every
// waiter of the meeting-change notification.
#pragma once
#include <chrono>
#include <functional>

#include "core/app_state.hpp"
#include "runtime/result.hpp"

namespace virel::app {

inline constexpr std::chrono::milliseconds kSignOutDrainStep{20};

struct SignOutDrainPorts {
  // stop_capture_body without deferred persistence (required); a failure is logged and retried
  // while the capture still runs.
  std::function<Status()> stop_capture;
  // Waits between checks (20 ms in the program; tests count the waits).
  std::function<void(std::chrono::milliseconds)> sleep;
};

void drain_meeting_for_signout(core::AppState& state, const SignOutDrainPorts& ports);

}  // namespace virel::app
