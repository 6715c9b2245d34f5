// The meeting lifecycle's commands as the program wires them: the services record and the start
// port built from the shell, the overlay host, the update gate and the sign-in layer.
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"

namespace virel::app {

void wire_meeting_lifecycle(core::CommandServices& services, Neighbours& neighbours);

}  // namespace virel::app
