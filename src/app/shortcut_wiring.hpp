// The global shortcuts inside the program: the shortcut runtime and the visibility runtime as
// managed state, the `assistant-shortcuts` worker thread on the X11 hot-key registrar, the window
// surface jobs and shortcut resynchronisation of the shell, the shortcut commands, home minimise.
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"

namespace virel::app {

void wire_shortcuts(core::CommandServices& services, Neighbours& neighbours);

// Waits until the worker has served everything queued so far and resynchronised (test builds'
// control operations use it after they change windows or meeting facts behind its back).
void settle_shortcuts(shell::App& app);

}  // namespace virel::app
