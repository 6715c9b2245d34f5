// The operations of other subsystems that the shell's own code (set-up, the home window, the
// tray exit, window events, the exit) calls. The program's wiring fills every slot before the
// application is built, and run() refuses to start while one is empty (missing_neighbour_slots);
// they are registered as managed state before the event loop starts. Tests register fakes.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "runtime/result.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"

namespace virel::app {

// A window-surface job: runs on the surface worker with the application handle.
using SurfaceJob = std::function<void(shell::App&)>;

struct Neighbours {
  // Meeting lifecycle and recovery journal.
  std::function<bool()> recovery_journals_idle;
  std::function<bool(const core::AppStateFields&, bool journals_idle)> meeting_activity_idle;
  std::function<Status(shell::App&)> reveal_meeting_overlay;
  std::function<void(shell::App&)> spawn_recovery_repair_task;
  // Overlay, motion and protection.
  std::function<bool(shell::App&)> load_stealth_enabled;              // step 3 of set-up, with its log lines
  std::function<void(shell::App&, bool stealth)> register_protection;
  std::function<void(shell::App&)> register_visibility_and_motion;  // starts the motion worker
  std::function<Status(shell::App&)> apply_current_stealth_job;      // main thread
  std::function<Status(shell::App&, const std::string& label)> reveal_preserving_focus;  // main thread
  std::function<void(shell::App&)> restore_overlay_topmost;
  std::function<void(shell::App&)> stop_overlay_motion;
  std::function<void(shell::App&)> clear_visibility_hide;
  std::function<void(shell::App&, const std::string& label)> overlay_moved;
  // Shortcuts, quick settings and localisation.
  std::function<std::string(std::string_view source)> localize_for_ui;
  std::function<void(shell::App&)> load_settings_and_localize;  // set-up steps 8-9
  std::function<bool()> meeting_start_suggestions;
  std::function<Status(shell::App&)> start_shortcut_worker;     // set-up step 15
  // After the loop has ended: the worker finishes the message in hand (a settings write completes),
  // drops what is still queued and its thread is joined, before the exit's last writes.
  std::function<void(shell::App&)> stop_shortcut_worker;
  std::function<Status(shell::App&, SurfaceJob)> enqueue_surface_job;  // "shortcut_runtime_unavailable"
  std::function<void(shell::App&)> enqueue_shortcut_sync;
  // True when a registered global shortcut can bring the program's windows back (set at every
  // shortcut sync); false until the shortcut runtime reports one.
  std::function<bool(shell::App&)> return_shortcut_registered;
  // The global shortcut plugin's key handler and the desktop's hot-key registrar (null: in memory).
  std::function<void(shell::App&, std::uint32_t hot_key_id, shell::ShortcutState)> on_global_shortcut;
  std::function<std::shared_ptr<platform::HotKeyRegistrar>()> hot_key_registrar;
  // Returns once the shortcut worker has served what was queued and resynchronised (test builds'
  // control operations call it after changing windows or meeting facts behind the worker's back).
  std::function<void(shell::App&)> settle_shortcuts;
  // Meeting detector and prompt.
  std::function<Status(shell::App&)> start_meeting_detector;  // registers MeetingPromptState too
  std::function<void(shell::App&)> close_meeting_prompt_at_exit;
  // Exit: writes what is still pending (journal records, the token write) before the deadline;
  // false when something was still going at the deadline.
  std::function<bool(std::chrono::steady_clock::time_point deadline)> flush_at_exit;
  // Start-up tasks.
  std::function<void(shell::App&)> startup_update_check, prewarm_backend, prewarm_auth;
};

// The neighbours registered with the application. The program registers them before its event
// loop starts: asking an application without them is a start-up defect, which ends the process
// with a message.
std::shared_ptr<Neighbours> neighbours(shell::App& app);

// Calls `visit(name, slot)` for every slot of `n` (const or not). Keep it beside the struct: a
// slot it leaves out escapes missing_neighbour_slots.
template <class N, class Visit>
void for_each_neighbour_slot(N& n, Visit&& visit) {
  visit("recovery_journals_idle", n.recovery_journals_idle);
  visit("meeting_activity_idle", n.meeting_activity_idle);
  visit("reveal_meeting_overlay", n.reveal_meeting_overlay);
  visit("spawn_recovery_repair_task", n.spawn_recovery_repair_task);
  visit("load_stealth_enabled", n.load_stealth_enabled);
  visit("register_protection", n.register_protection);
  visit("register_visibility_and_motion", n.register_visibility_and_motion);
  visit("apply_current_stealth_job", n.apply_current_stealth_job);
  visit("reveal_preserving_focus", n.reveal_preserving_focus);
  visit("restore_overlay_topmost", n.restore_overlay_topmost);
  visit("stop_overlay_motion", n.stop_overlay_motion);
  visit("clear_visibility_hide", n.clear_visibility_hide);
  visit("overlay_moved", n.overlay_moved);
  visit("localize_for_ui", n.localize_for_ui);
  visit("load_settings_and_localize", n.load_settings_and_localize);
  visit("meeting_start_suggestions", n.meeting_start_suggestions);
  visit("start_shortcut_worker", n.start_shortcut_worker);
  visit("stop_shortcut_worker", n.stop_shortcut_worker);
  visit("enqueue_surface_job", n.enqueue_surface_job);
  visit("enqueue_shortcut_sync", n.enqueue_shortcut_sync);
  visit("return_shortcut_registered", n.return_shortcut_registered);
  visit("on_global_shortcut", n.on_global_shortcut);
  visit("hot_key_registrar", n.hot_key_registrar);
  visit("settle_shortcuts", n.settle_shortcuts);
  visit("start_meeting_detector", n.start_meeting_detector);
  visit("close_meeting_prompt_at_exit", n.close_meeting_prompt_at_exit);
  visit("flush_at_exit", n.flush_at_exit);
  visit("startup_update_check", n.startup_update_check);
  visit("prewarm_backend", n.prewarm_backend);
  visit("prewarm_auth", n.prewarm_auth);
}

// Every slot is a std::function of the same size: a slot added above without a line in
// for_each_neighbour_slot changes the size and stops the build.
static_assert(sizeof(Neighbours) == 30 * sizeof(std::function<void()>));

// The slots nobody wired, by name, in for_each_neighbour_slot's order.
std::vector<std::string> missing_neighbour_slots(const Neighbours& n);

}  // namespace virel::app
