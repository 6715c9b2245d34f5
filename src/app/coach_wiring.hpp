// The coach's commands in the program.
#pragma once
#include "core/command_services.hpp"

namespace virel::app {

void wire_coach(core::CommandServices& services);

}  // namespace virel::app
