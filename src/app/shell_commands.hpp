// The shell's own window commands (version, home window, overlay close, tray exit completion,
// start-up phases, the home window's frame buttons) and the two window-surface jobs they queue.
// The dispatcher decodes the arguments and checks the calling window first; these are the bodies.
#pragma once
#include <string>

#include "core/app_state.hpp"
#include "core/command_services.hpp"
#include "shell/app.hpp"

namespace virel::app {

inline constexpr const char* kStartupPhases[] = {"home_ready", "login_ready", "auth_restored", "meeting_ready",
                                                 "home_script_loaded"};
bool startup_phase_allowed(const std::string& phase);

core::CommandResult get_app_version(shell::App& app);
core::CommandResult show_home_window(shell::App& app);
core::CommandResult toggle_home_window(shell::App& app, const std::string& label);
core::CommandResult close_overlay_window(shell::App& app);
core::CommandResult complete_tray_exit(shell::App& app);
core::CommandResult report_startup_phase(core::StartupPhaseState& clock, const std::string& phase);
core::CommandResult home_close(shell::App& app, const std::string& label);
core::CommandResult home_toggle_maximize(shell::App& app, const std::string& label);
core::CommandResult home_set_resizable(shell::App& app, const std::string& label, bool resizable);

void queue_overlay_close(shell::App& app);
void close_overlay_job(shell::App& app);
void toggle_home_job(shell::App& app);
bool meeting_activity_busy(core::AppState* state);

}  // namespace virel::app
