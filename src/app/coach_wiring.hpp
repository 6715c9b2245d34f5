// The coach's commands in the program.
#pragma once
#include "app/command_services.hpp"

namespace virel::app {

void wire_coach(CommandServices& services);

}  // namespace virel::app
