// The notification-area icon "virel-tray": its images, building it at set-up, its menu and icon
// handlers, and the exit decision of its "Выход" item, which never loses meeting data: it exits
// at once only when nothing is going on, waits up to 35 s for the journals to be saved, and
// otherwise hands the decision to the overlay ("tray-exit-requested"). A quit that does not end
// the program is never silent: the reason is logged and, where no page will answer, the home
// window comes up.
#pragma once
#include <chrono>
#include <memory>
#include <optional>

#include "config/app_config.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"

namespace virel::app {

inline constexpr const char* kTrayId = "virel-tray";

// Decoded from the embedded PNGs; nullopt when an image cannot be decoded.
std::optional<config::RgbaImage> tray_icon_image(bool dark, bool recording);
std::optional<config::RgbaImage> window_icon_image(bool dark);

// The exit wait's clock and timing; tests register their own as managed state.
struct TrayExitTiming {
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  std::chrono::milliseconds interval{20};
  std::chrono::milliseconds deadline{35000};
};

// Set-up step 16; logs "tray: build failed (non-fatal)" on failure. Main thread.
void build_tray(shell::App& app, bool stealth);

void on_tray_menu_event(shell::App& app, const shell::TrayEvent& event);
void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event);

// Window icons, tray image and tooltip for a theme and recording state. Any thread: window icons
// are posted to the main thread without waiting; the tray image and tooltip are waited for.
void update_tray_state(shell::App& app, bool dark, bool recording);
// The same with the theme of "home" (else "main"; light with neither). Any thread.
void sync_tray_recording_state(shell::App& app, bool recording);

// The exit claim through the update gate; true when the exit was claimed (the shell exits with 0).
bool claim_exit_from_update_gate(shell::App& app);
// Why the gate refused an exit claim just now (for the log).
std::string exit_refusal_reason(shell::App& app);

// The exit decision of "tray_quit" (main thread); spawns the wait or the hand-over.
void handle_tray_quit(shell::App& app);

}  // namespace virel::app
