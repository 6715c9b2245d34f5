/*
 * Carries window changes from other threads to the main thread, waits for them and turns the
 * outcome into one Status. A lost worker gets a fixed error text; otherwise the job's own status
 * is passed on. The remaining helpers are short lookups shared by the tray, update and event code.
 */
#include "app/window_helpers.hpp"

#include "app/home_window.hpp"
#include "app/neighbours.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {

Status run_window_update(shell::App& app, bool focus) {
  if (!find_webview_window(app, "home")) {
    // A newly created home window is neither revealed nor focused here; the second lookup only
    // confirms that it exists.
    ensure_home_window(app);
    if (!find_webview_window(app, "home")) return fail("home unavailable");
    return {};
  }
  auto n = neighbours(app);
  auto result = shell::run_on_main_blocking(app, [&app, n]() -> Status {
    // Checked again on the main thread, since the window may have gone after the first lookup.
    if (!app.has_window("home")) return fail("home unavailable");
    return n->reveal_preserving_focus(app, "home");
  });
  if (result.outcome == shell::JobOutcome::post_failed) return result.status;
  if (result.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
  if (!result.status) return result.status;
  if (!focus) return {};
  // Focus is a separate job that runs only after a successful reveal.
  auto focused = shell::run_on_main_blocking(app, [&app]() -> Status { return app.backend().focus("home"); });
  if (focused.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
  return focused.status;
}

Status run_protection_update(shell::App& app) {
  auto n = neighbours(app);
  auto result = shell::run_on_main_blocking(app, [&app, n]() -> Status { return n->apply_current_stealth_job(app); });
  if (result.outcome == shell::JobOutcome::disconnected) return fail("protection UI worker disconnected");
  return result.status;
}

// Both windows are tried even if the first fails, and the first error is the one returned.
Status apply_native_layering(shell::App& app) {
  Status first = {};
  auto step = [&](const char* label, bool above) {
    if (!find_webview_window(app, label)) return;
    auto result = shell::run_on_main_blocking(app, [&app, label, above]() -> Status {
      // A window that has gone since the lookup counts as success, because nothing is left to
      // layer.
      if (!app.has_window(label)) return {};
      return app.backend().set_always_on_top(label, above);
    });
    Status status = result.outcome == shell::JobOutcome::disconnected ? fail("window update worker disconnected")
                                                                       : result.status;
    if (!status && first) first = status;
  };
  step("home", false);
  step("main", true);
  return first;
}

bool find_webview_window(shell::App& app, std::string_view label) { return app.backend().has_window(label); }

// Only fills in the settings; no window is created here.
config::WindowSettings new_webview_window_builder(shell::App&, std::string label, std::string page) {
  config::WindowSettings w;
  w.label = std::move(label);
  w.url = std::move(page);
  return w;
}

// Null until AppState is registered, so callers must check.
std::shared_ptr<core::AppState> try_app_state(shell::App& app) { return app.state().try_get<core::AppState>(); }

std::string localize_for_ui(shell::App& app, std::string_view source) {
  return neighbours(app)->localize_for_ui(source);
}

}  // namespace virel::app
