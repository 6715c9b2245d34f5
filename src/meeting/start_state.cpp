/*
 * Treats a start as a hand-off by generation number: one is issued and stored as pending, and a
 * later bind or cancel takes effect only while that same number is still stored, so a late call
 * for a superseded start changes nothing. Bind and cancel lock the state themselves, while the
 * other functions read or change fields the caller passes in. Once a meeting id is bound,
 * readiness is judged from that id, the capture flags and three channel masks.
 */
#include "meeting/start_state.hpp"

#include <limits>

namespace virel::meeting {

std::uint64_t hand_out_start_generation(core::AppStateFields& f) {
  std::uint64_t next = f.start_generation_counter == std::numeric_limits<std::uint64_t>::max()
                           ? 1
                           : f.start_generation_counter + 1;
  f.start_generation_counter = next;
  // Replaces an earlier pending start, whose generation then no longer matches in bind or cancel.
  f.pending_start = next;
  return next;
}

bool cancel_pending_start(core::AppState& state, std::optional<std::uint64_t> generation) {
  // An empty generation would equal an empty pending_start below and report a drop although
  // nothing was pending.
  if (!generation) return false;
  std::shared_ptr<core::Notifier> notify;
  {
    auto f = state.lock();
    if (f->pending_start != generation) return false;
    f->pending_start.reset();
    f->pending_autostart.reset();
    notify = f->meeting_change;
  }
  notify->notify_waiters();
  return true;
}

bool bind_pending_start(core::AppState& state, std::uint64_t generation, const std::string& meeting_id) {
  std::shared_ptr<core::Notifier> notify;
  {
    auto f = state.lock();
    if (f->pending_start != generation) return false;
    f->current_meeting_id = meeting_id;
    // Unlike a cancel, a bind leaves pending_autostart in place.
    f->pending_start.reset();
    notify = f->meeting_change;
  }
  notify->notify_waiters();
  return true;
}

void clear_failed_start(core::AppStateFields& f, const std::string& meeting_id) {
  if (f.current_meeting_id == meeting_id) {
    f.current_meeting_id.reset();
    f.pending_autostart.reset();
  }
}

Readiness capture_readiness(const core::AppStateFields& f, const std::string& meeting_id) {
  if (f.current_meeting_id != meeting_id) return Readiness::give_up;
  // An issue code ends the wait only once the capture has stopped running.
  if (f.issue_code && !f.running) return Readiness::give_up;
  const std::uint8_t both = kMicChannel | kLoopbackChannel;
  // A channel counts only when its bit is set in all three masks: 3 & 3 & 1 leaves 1, so the
  // loopback channel is still missing.
  const std::uint8_t all = f.started_channels & f.intake_channels->load() & f.connected_channels->load();
  if (f.running && (all & both) == both && f.stt_reconnecting == 0) return Readiness::ready;
  return Readiness::not_yet;
}

bool capture_active(const core::AppStateFields& f) {
  return f.running || f.capture_transition || f.capture_started;
}

}  // namespace virel::meeting
