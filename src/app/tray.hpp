// The notification-area icon "virel-tray": its images, building it at set-up, its menu and icon
// handlers, and the exit decision of its "Выход" item, which never loses meeting data: it exits
// at once only when nothing is going on, waits up to 35 s for the journals to be saved, and
// otherwise hands the decision to the overlay ("tray-exit-requested").
#pragma once
#include "config/app_config.hpp"
#include "shell/app.hpp"

namespace virel::app {

inline constexpr const char* kTrayId = "virel-tray";

config::RgbaImage tray_icon_image(bool dark, bool recording);
config::RgbaImage window_icon_image(bool dark);

// Set-up step 16; logs "tray: build failed (non-fatal)" on failure. Main thread.
void build_tray(shell::App& app, bool stealth);

void on_tray_menu_event(shell::App& app, const shell::TrayEvent& event);
void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event);

// Window icons, tray image and tooltip for a theme and recording state. Main thread.
void update_tray_state(shell::App& app, bool dark, bool recording);

// The exit claim through the update gate; true when the exit was claimed (the shell exits with 0).
bool claim_exit_from_update_gate(shell::App& app);

// The exit decision of "tray_quit" (main thread); spawns the wait or the hand-over.
void handle_tray_quit(shell::App& app);

}  // namespace virel::app
