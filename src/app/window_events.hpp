// The one listener for the events of all windows: overlay moves feed the motion worker, focus
// changes and destruction re-sync the global shortcuts, a theme change refreshes the icons.
#pragma once
#include <string>

#include "shell/app.hpp"

namespace virel::app {

void on_window_event(shell::App& app, const std::string& label, const shell::WindowEvent& event);

}  // namespace virel::app
