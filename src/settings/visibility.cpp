/*
 * Hides the assistant's windows on one toggle and brings them back on the next. A hide records
 * which windows were on screen and which meeting was current, then parks or hides them through the
 * port; a restore reads that record and clears it only once its calls have succeeded. The record
 * sits under a mutex with an atomic flag beside it, and that flag decides which way a toggle goes.
 */
#include "settings/visibility.hpp"

#include "runtime/log.hpp"

namespace virel::settings {

std::optional<HiddenSurfaces> VisibilityRuntime::hidden() const {
  std::lock_guard lock(mutex_);
  return hidden_;
}

// The flag is raised after the record is in place, and clear() lowers it before emptying the
// record.
void VisibilityRuntime::store(HiddenSurfaces record) {
  {
    std::lock_guard lock(mutex_);
    hidden_ = std::move(record);
  }
  surfaces_hidden_.store(true);
}

void VisibilityRuntime::clear() {
  surfaces_hidden_.store(false);
  std::lock_guard lock(mutex_);
  hidden_.reset();
}

bool surface_on_screen(bool visible, bool minimized, const PixelBox& w, const std::vector<PixelBox>& monitors) {
  if (!visible || minimized) return false;
  // 64-bit sums of 32-bit window coordinates cannot overflow.
  for (const auto& m : monitors) {
    // Edges that only touch do not count: a window at x 0 with width 100 misses a monitor starting
    // at x 100, since 100 < 100 is false.
    if (m.x < w.x + w.width && w.x < m.x + m.width && m.y < w.y + w.height && w.y < m.y + m.height) return true;
  }
  return false;
}

Status run_surface_visibility_job(bool overlay, bool home, VisibilityPort& port) {
  if (overlay) {
    if (!port.window_exists("main")) return fail("overlay unavailable");
    if (auto parked = port.park_overlay(); !parked) return parked;
  }
  if (!home) return {};
  if (!port.window_exists("home")) return fail("home unavailable");
  return port.hide_home();
}

Status toggle_assistant_surfaces(VisibilityRuntime& runtime, VisibilityPort& port) {
  const std::optional<std::string> meeting = port.current_meeting_id();
  if (runtime.surfaces_hidden()) {
    const HiddenSurfaces record = runtime.hidden().value_or(HiddenSurfaces{});
    // If the record holds meeting "a" and "b" is current now, the overlay stays away and the home
    // window returns instead, even when it was not hidden.
    const bool overlay_back = record.overlay && meeting && record.meeting_id && *record.meeting_id == *meeting;
    if (overlay_back) {
      if (!port.window_exists("main")) return fail("overlay unavailable");
      if (auto shown = port.show_overlay_surface(); !shown) return shown;
    }
    if (!overlay_back || record.home) {
      // After the meeting ended the home window comes back focused instead of a stale overlay.
      if (auto updated = port.run_window_update(!meeting.has_value()); !updated) return updated;
    }
    runtime.clear();
    return {};
  }

  const bool home = port.window_exists("home") && port.surface_on_screen("home");
  bool overlay = false;
  if (meeting && !port.overlay_parked()) overlay = port.window_exists("main") && port.surface_on_screen("main");
  if (!home && !overlay) {
    // Nothing to hide: the program shows itself instead.
    if (!meeting) return port.run_window_update(true);
    if (port.window_exists("main")) return port.show_overlay_surface();
    return port.run_window_update(true);
  }
  // Hiding with no shortcut to bring the windows back would strand the user.
  if (!port.toggle_registered()) return fail("shortcut_return_unavailable");
  // Stored before hiding, so that a failed hide can be undone by the restore branch, which never
  // recurses further.
  runtime.store(HiddenSurfaces{meeting, home, overlay});
  port.close_meeting_prompt();
  auto hidden = run_surface_visibility_job(overlay, home, port);
  if (hidden) return {};
  if (auto restored = toggle_assistant_surfaces(runtime, port); !restored)
    log::emit_with(log::Level::warn, kVisibilityLogTarget, {log::field("restore_error", restored.error())},
                   "partial hide recovery failed");
  return hidden;
}

}  // namespace virel::settings
