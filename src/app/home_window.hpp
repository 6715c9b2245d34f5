// The home window ("home", page home.html): built at run time the first time it is needed and
// brought back on every later request. Requests go through queue_home_recovery, which hands
// ensure_home_window to the surface worker so home-window work is serialised with the other
// window-surface jobs.
#pragma once
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/app.hpp"

namespace virel::app {

// The attributes the home window is built with, titled `title`.
config::WindowSettings home_window_settings(const std::string& title);

void queue_home_recovery(shell::App& app);
void ensure_home_window(shell::App& app);
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);
void reset_window_runtime(shell::App& app);

}  // namespace virel::app
