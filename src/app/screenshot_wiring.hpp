// The coach's screenshot command in the program.
#pragma once
#include "app/command_services.hpp"

namespace virel::app {

void wire_screenshot(CommandServices& services);

}  // namespace virel::app
