/*
 * Drives the detector: a pass settles whether the prompt may be up, scans, updates detection_ and
 * shows the prompt when the hold rule says so. detection_ and limiter_ have no lock, so passes
 * belong on one thread.
 */
#include "detector/detector_loop.hpp"

namespace virel::detector {

void DetectorLoop::warn_limited(const char* message, const std::string& error, SteadyTime now) {
  if (limiter_.allow(now)) port_.warn(message, error);
}

void DetectorLoop::pass(SteadyTime now) {
  auto& state = *state_;
  if (!state.may_offer() || port_.surfaces_hidden()) {
    // Forgetting means that a meeting still running when offers are allowed again counts as new.
    detection_.forget();
    state.hide();
    port_.close_prompt();
    return;
  }
  if (port_.activity_blocks_prompt()) {
    state.hide();
    port_.close_prompt();
    auto scanned = port_.scan();
    if (!scanned) return warn_limited("meeting detector: audio session scan failed", scanned.error(), now);
    if (!*scanned) {
      (void)update_meeting_detection(detection_, std::nullopt, now);
      return;
    }
    // A call already running while the program runs its own meeting is never offered afterwards.
    detection_.last_candidate = **scanned;
    // With the same application, a common session and no absence, update_meeting_detection then
    // returns false for this call.
    detection_.absent_since.reset();
    detection_.prompted = true;
    return;
  }
  auto scanned = port_.scan();
  if (!scanned) return warn_limited("meeting detector: audio session scan failed", scanned.error(), now);
  if (!update_meeting_detection(detection_, *scanned, now)) return;
  auto outcome = port_.show_prompt();
  switch (outcome.kind) {
    case ShowKind::shown:
      break;
    case ShowKind::failed:
      // The hold rule set prompted before the window was tried; clearing it makes the next pass
      // with this candidate try again.
      detection_.prompted = false;
      warn_limited("meeting detector: prompt show failed", outcome.error, now);
      break;
    case ShowKind::already_shown:
    case ShowKind::superseded:
      if (!state.shown.load()) detection_.prompted = false;
      break;
  }
}

void DetectorLoop::leave() {
  state_->hide();
  port_.close_prompt();
}

void DetectorLoop::run(runtime::Clock& clock, const std::function<void()>& after_pass) {
  while (!state_->exiting.load()) {
    pass(clock.now_steady());
    if (after_pass) after_pass();
    clock.sleep_for(kPassPause);
  }
  leave();
}

}  // namespace virel::detector
