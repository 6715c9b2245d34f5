// Connects the subsystems of the program to the dispatcher's command slots and to the shell's
// neighbour operations. It must fill every one: run() refuses to start otherwise.
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"
#include "app/run.hpp"

namespace virel::app {

void wire_available_subsystems(core::CommandServices& services, Neighbours& neighbours);
// The start-up values that other subsystems resolve (backend origin, application secret).
void wire_run_options(RunOptions& options);

}  // namespace virel::app
