/*
 * Routes window events by label and kind to the overlay motion, shortcut or icon code; other
 * events are ignored.
 */
#include "app/window_events.hpp"

#include "app/neighbours.hpp"
#include "app/tray.hpp"
#include "app/window_helpers.hpp"

namespace virel::app {

void on_window_event(shell::App& app, const std::string& label, const shell::WindowEvent& event) {
  auto n = neighbours(app);
  using K = shell::WindowEventKind;
  // Only the overlay's moves matter; a move of another window matches no branch.
  if (label == "main" && event.kind == K::moved) {
    n->overlay_moved(app, label);
    return;
  }
  if (event.kind == K::destroyed || event.kind == K::focused) {
    n->enqueue_shortcut_sync(app);
    return;
  }
  if (event.kind == K::theme_changed) {
    bool recording = false;
    // Without AppState the icons show no recording.
    if (auto state = try_app_state(app)) recording = state->with([](core::AppStateFields& f) { return f.running; });
    update_tray_state(app, event.dark, recording);
  }
}

}  // namespace virel::app
