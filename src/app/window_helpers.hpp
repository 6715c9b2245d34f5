// Main-thread jobs and window helpers: reveal the home window or re-apply capture protection from
// any thread and wait for the answer, fix the stacking of the two assistant windows, look up
// windows and AppState, and translate native texts for window titles and the tray.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "config/app_config.hpp"
#include "runtime/result.hpp"
#include "shell/app.hpp"

namespace virel::app {

// Reveals "home" without stealing focus, then focuses it when `focus`; creates it when missing
// ("home unavailable" when that fails too). "window update worker disconnected" when the job is
// dropped.
Status run_window_update(shell::App& app, bool focus);
// "protection UI worker disconnected" when the job is dropped.
Status run_protection_update(shell::App& app);
// Home out of the keep-above band, the overlay in it; the first error met, after both steps.
Status apply_native_layering(shell::App& app);

bool find_webview_window(shell::App& app, std::string_view label);
// Window settings carrying the shell's defaults for a page of the embedded front end; build the
// window with app.create_window on the main thread.
config::WindowSettings new_webview_window_builder(shell::App& app, std::string label, std::string page);
std::shared_ptr<core::AppState> try_app_state(shell::App& app);
std::string localize_for_ui(shell::App& app, std::string_view source);

}  // namespace virel::app
