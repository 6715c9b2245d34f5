// The meeting side of sign-out (see signout_drain.hpp).
#include "app/signout_drain.hpp"

#include <thread>

#include "runtime/log.hpp"

namespace virel::app {

void drain_meeting_for_signout(core::AppState& state, const SignOutDrainPorts& ports) {
  auto sleep = [&] {
    if (ports.sleep)
      ports.sleep(kSignOutDrainStep);
    else
      std::this_thread::sleep_for(kSignOutDrainStep);
  };
  while (true) {
    if (state.with([](core::AppStateFields& f) { return f.capture_transition; })) {
      sleep();
      continue;
    }
    bool busy = state.with([](core::AppStateFields& f) {
      return f.current_meeting_id.has_value() || f.pending_start.has_value() || f.running || f.coach_request.has_value();
    });
    if (busy) {
      Status stopped = ports.stop_capture();
      if (!stopped) {
        if (state.with([](core::AppStateFields& f) { return f.capture_transition; })) continue;
        log::write(log::Level::warn, "virel_assistant_lib::auth",
                   "logout capture drain was not acknowledged: " + stopped.error());
      }
    }
    std::optional<core::CoachRequest> coach;
    std::shared_ptr<core::Notifier> change;
    bool settled = state.with([&](core::AppStateFields& f) {
      if (f.capture_transition || f.running) return false;
      coach = std::move(f.coach_request);
      f.coach_request.reset();
      f.current_meeting_id.reset();
      f.pending_start.reset();
      f.pending_autostart.reset();
      f.overlay_reveal_blocking = false;
      change = f.meeting_change;
      return true;
    });
    if (!settled) {
      // A stop that could not stop the capture is tried again; the pause keeps this from spinning.
      sleep();
      continue;
    }
    coach.reset();  // cancels the coach stream, outside the lock
    if (change) change->notify_waiters();
    return;
  }
}

}  // namespace virel::app
