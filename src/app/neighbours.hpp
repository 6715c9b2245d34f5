// The operations of other subsystems that the shell's own code (set-up, the home window, the
// tray exit, window events) calls. Each is a slot with a stand-in default that keeps the program
// running until the owning subsystem is wired (one assignment in make_neighbours / at start-up).
// Registered as managed state before set-up runs.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// The stand-ins: journals idle, activity from AppState, stealth on (first run), a built-in
// surface worker thread, the English product name, no-op tasks.
std::shared_ptr<Neighbours> make_default_neighbours();

// The neighbours registered with the application (defaults before registration).
std::shared_ptr<Neighbours> neighbours(shell::App& app);

// meeting_activity_idle as the meeting subsystem defines it: journals idle and no capture,
// meeting, pending start, transition, persistence wait, finishing or failed persistence.
bool meeting_activity_idle_default(const core::AppStateFields& fields, bool journals_idle);

}  // namespace virel::app
