/*
 * Builds the home window, or updates one that already exists, and then reapplies protection,
 * native layering, focus and the tray state. A recovery request only queues a surface job;
 * ensure_home_window does the work in that job and enters the main thread through blocking calls.
 * Failures are logged rather than returned, so callers cannot tell whether a step succeeded.
 */
#include "app/home_window.hpp"

#include "logging/log_fields.hpp"
#include "app/neighbours.hpp"
#include "app/tray.hpp"
#include "app/window_helpers.hpp"
#include "runtime/log.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {

namespace {
constexpr const char* kTarget = "virel_assistant_lib";
}

config::WindowSettings home_window_settings(const std::string& title) {
  config::WindowSettings w;
  w.label = "home";
  w.url = "home.html";
  w.title = title;
  w.width = 1100;
  w.height = 720;
  w.center = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.visible = true;
  w.decorations = false;
  w.transparent = false;
  w.always_on_top = false;
  // The window does not take the focus on creation; ensure_home_window asks for it after
  // protection and layering.
  w.focus = false;
  w.content_protected = true;
  return w;
}

void queue_home_recovery(shell::App& app) {
  auto status = neighbours(app)->enqueue_surface_job(app, [](shell::App& a) { ensure_home_window(a); });
  if (!status) logging::log_error_field(log::Level::error, kTarget, "home recovery could not be queued", status.error());
}

void reset_window_runtime(shell::App& app) {
  auto n = neighbours(app);
  n->clear_visibility_hide(app);
  n->stop_overlay_motion(app);
  n->enqueue_shortcut_sync(app);
}

void ensure_home_window(shell::App& app) {
  reset_window_runtime(app);
  if (find_webview_window(app, "home")) {
    if (auto status = run_window_update(app, true); !status)
      logging::log_error_field(log::Level::warn, kTarget, "home recovery failed", status.error());
  } else {
    const std::string title = localize_for_ui(app, config::kProductName);
    auto built = shell::run_on_main_blocking(
        app, [&app, title]() -> Status { return app.create_window(home_window_settings(title)); });
    // On a disconnected outcome the job's own status is not used; a failure text takes its place.
    Status status = built.outcome == shell::JobOutcome::disconnected ? fail("window update worker disconnected")
                                                                      : built.status;
    if (!status) {
      logging::log_error_field(log::Level::error, kTarget, "home window build failed", status.error());
      // Without a window there is nothing to protect, layer or focus, so this failure alone ends
      // the function early.
      return;
    }
  }
  if (auto status = run_protection_update(app); !status)
    logging::log_error_field(log::Level::warn, kTarget, "ensure_home_window: apply_stealth failed (non-fatal)", status.error());
  // The lookup is repeated before each later stage, so a window that has gone by then is skipped
  // without an error.
  if (find_webview_window(app, "home")) {
    if (auto status = apply_native_layering(app); !status)
      logging::log_error_field(log::Level::warn, kTarget, "ensure_home_window: native layering failed", status.error());
    auto focused = shell::run_on_main_blocking(app, [&app]() -> Status { return app.backend().focus("home"); });
    if (!focused.status) logging::log_error_field(log::Level::warn, kTarget, "ensure_home_window: focus home failed", focused.status.error());
  }
  if (find_webview_window(app, "home")) {
    bool recording = false;
    if (auto state = try_app_state(app)) recording = state->with([](core::AppStateFields& f) { return f.running; });
    (void)shell::run_on_main_blocking(app, [&app, recording]() -> Status {
      auto ws = app.backend().window_state("home");
      // With no window state the theme counts as not dark; recording stays false when no AppState
      // is registered.
      update_tray_state(app, ws && ws->dark_theme, recording);
      return {};
    });
  }
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) { queue_home_recovery(app); }

}  // namespace virel::app
