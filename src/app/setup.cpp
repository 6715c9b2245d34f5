#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/app_state.hpp"
#include "app/home_window.hpp"
#include "logging/log_fields.hpp"
#include "app/neighbours.hpp"
#include "core/session_id.hpp"
#include "app/tray.hpp"
#include "core/update_gate.hpp"
#include "app/window_helpers.hpp"
#include "shell/plugins.hpp"

namespace virel::app {

namespace {
constexpr const char* kTarget = "virel_assistant_lib";
}

void setup(shell::App& app, SetupInputs inputs) {
  auto n = neighbours(app);
  auto& registry = app.state();
  // 1-2: the central state and the update gate, before anything may look them up.
  registry.manage(std::make_shared<core::AppState>());
  auto gate = std::make_shared<core::UpdateGate>();
  registry.manage(gate);
  // Pages' process exit and restart go through the gate's exit claim.
  app.set_exit_guard([](shell::App& a) { return claim_exit_from_update_gate(a); });
  // 3-7: stealth mode, protection, shortcut/visibility/motion runtimes and the motion worker.
  const bool stealth = n->load_stealth_enabled(app);
  n->register_protection(app, stealth);
  n->register_visibility_and_motion(app);
  // 8-9: quick settings and the native localisation of the existing windows.
  n->load_settings_and_localize(app);
  // 10: the meeting prompt state and the detector thread.
  if (auto status = n->start_meeting_detector(app); !status)
    logging::log_error_field(log::Level::warn, "virel_assistant_lib::meeting_detector", "meeting detector: thread start failed",
                    status.error());
  // 11-12.
  registry.manage(std::make_shared<core::ClientSessionId>(core::ClientSessionId{inputs.session_id}));
  registry.manage(std::make_shared<core::StartupPhaseState>(inputs.started_at));
  // 13: the overlay's size limits.
  if (app.has_window("main")) {
    if (auto s = app.backend().set_min_size("main", shell::Size{320, 400}); !s)
      logging::log_error_field(log::Level::warn, kTarget, "overlay: failed to set Windows minimum size", s.error());
    if (auto s = app.backend().set_max_size("main", std::nullopt); !s)
      logging::log_error_field(log::Level::warn, kTarget, "overlay: failed to clear Windows maximum size", s.error());
  }
  // 14: capture protection on every window.
  if (auto status = run_protection_update(app); !status)
    logging::log_error_field(log::Level::warn, kTarget, "stealth: initial apply failed (non-fatal)", status.error());
  // 15: the shortcut worker, which also runs the window-surface jobs; the program cannot run without it.
  if (auto status = n->start_shortcut_worker(app); !status) {
    std::fprintf(stderr, "shortcut worker must start: %s\n", status.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  // 16-17.
  build_tray(app, stealth);
  queue_home_recovery(app);
  // 18: start-up tasks, detached.
  n->spawn_recovery_repair_task(app);
  n->startup_update_check(app);
  n->prewarm_backend(app);
  n->prewarm_auth(app);
}

}  // namespace virel::app
