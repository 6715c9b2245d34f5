// The overlay subsystem in the program: its runtimes, worker, reveals and commands, wired into
// the neighbour slots and the command services (GUI builds).
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"

namespace virel::app {

void wire_overlay(core::CommandServices& services, Neighbours& neighbours);

}  // namespace virel::app
