// The coach's screenshot command in the program.
#pragma once
#include "core/command_services.hpp"

namespace virel::app {

void wire_screenshot(core::CommandServices& services);

}  // namespace virel::app
