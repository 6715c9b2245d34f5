// The set-up hook: runs once on the main thread when the event loop has started and the overlay
// "main" exists. In a fixed order it registers the managed states, loads stealth mode and quick
// settings, starts the worker threads, limits the overlay's size, applies capture protection,
// builds the tray, asks for the home window and spawns the start-up tasks.
#pragma once
#include <chrono>
#include <string>

#include "shell/app.hpp"

namespace virel::app {

struct SetupInputs {
  std::string session_id;
  std::chrono::steady_clock::time_point started_at;
};

void setup(shell::App& app, SetupInputs inputs);

}  // namespace virel::app
