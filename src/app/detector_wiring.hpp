// The meeting detector and prompt in the program: the prompt's window work on GTK/X11, the
// detector thread over /proc and libpulse, the five prompt commands, the exit hook and the
// meeting-start-suggestions switch of the quick settings (GUI builds).
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"

namespace virel::app {

void wire_meeting_detector(core::CommandServices& services, Neighbours& neighbours);

// The quick setting meeting_start_suggestions was patched to `enabled` (nothing before set-up).
void meeting_suggestions_changed(shell::App& app, bool enabled);

}  // namespace virel::app
