// The commands that start, bind, abandon and re-show meetings. The window work (the reveal of the
// overlay without taking the focus, hiding the home window) runs as surface jobs that re-check the
// state they were queued for, so a reveal that lost a race with a bind, abort, finish or sign-out
// does nothing. Everything the commands need of the windows, the update gate, the capture, the tray
// and the session goes through StartPort.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/update_gate.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

inline constexpr std::chrono::milliseconds kReadinessPoll{20};
inline constexpr std::chrono::seconds kReadinessLimit{8};

struct SessionSnapshot {
  bool transition_in_progress = false;
  std::uint64_t generation = 0;
};

// What a reveal job was queued for.
struct RevealSnapshot {
  SessionSnapshot session;
  std::optional<std::string> current_meeting_id;
  std::optional<std::uint64_t> pending_start;
};

struct StartPort {
  std::function<std::optional<core::UpdateGateGuard>()> hold_update_gate;
  std::function<bool()> overlay_exists;
  // Builds the overlay window anew and applies the stealth protection; the Part's error texts.
  std::function<Status()> recreate_overlay;
  std::function<SessionSnapshot()> session;
  // Queues a surface job and waits for its answer ("shortcut_runtime_unavailable", "channel closed").
  std::function<Status(std::function<Status()> job)> run_surface_job;
  std::function<Status()> new_meeting_reset;
  std::function<Status()> show_overlay_without_focus;
  std::function<Status()> hide_home;  // nothing when there is no home window
  std::function<void()> restore_overlay_topmost;
  std::function<void(bool recording)> tray_recording;
  std::function<void()> stop_capture;  // no error text, no issue code
  std::function<void()> queue_overlay_close;
  // To every window without a payload; fails when the event could not be delivered.
  std::function<Status(const std::string& event)> emit_unit;
  // Clears the stored hide record and the overlay motion and re-syncs the shortcuts, so the next
  // toggle acts on the revealed overlay rather than on what was hidden before.
  std::function<void()> reset_window_runtime;
  std::shared_ptr<runtime::Clock> clock;
  // home_minimize: stealth mode, whether a registered global shortcut can bring the windows back,
  // and the minimise of "home" on the main thread under the focus guard, confirmed minimised
  // ("home surface did not minimize", "window update worker disconnected").
  std::function<bool()> stealth_enabled;
  std::function<bool()> return_shortcut_registered;
  std::function<Status()> minimize_home_guarded;
};

// The readiness test every 20 ms for at most 8 s.
bool wait_capture_ready(core::AppState& state, runtime::Clock& clock, const std::string& meeting_id);

// "MEETING_START_FAILED:" + overlay_unavailable / the capture's issue code / startup_timeout.
std::string start_failure_code(core::AppState& state, bool capture_ready);

Status meeting_reveal_task(core::AppState& state, StartPort& port, const RevealSnapshot& snapshot, bool new_meeting);
Status reveal_meeting_overlay(core::AppState& state, StartPort& port, bool new_meeting);

// The new start generation when a pending start was made, else null.
Result<nlohmann::ordered_json> open_overlay(core::AppState& state, StartPort& port,
                                            const std::optional<std::string>& meeting_id, bool pending_start,
                                            const std::optional<nlohmann::ordered_json>& resume);
Status bind_pending_meeting(core::AppState& state, StartPort& port, std::uint64_t generation,
                            const std::string& meeting_id);
Status abort_pending_meeting(core::AppState& state, StartPort& port, std::uint64_t generation);
Status return_to_active_meeting(core::AppState& state, StartPort& port);
// Minimises the home window as a surface job. With stealth on the program has no taskbar button,
// so without a return shortcut a minimised home window could not come back: refused.
Status home_minimize(StartPort& port);

}  // namespace virel::meeting
