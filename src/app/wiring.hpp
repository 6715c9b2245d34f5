// Connects the subsystems that exist in this build to the dispatcher's command slots and to the
// shell's neighbour operations. Each line replaces one "not available yet" stand-in.
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"
#include "app/run.hpp"

namespace virel::app {

void wire_available_subsystems(core::CommandServices& services, Neighbours& neighbours);
// The start-up values that other subsystems resolve (backend origin, application secret).
void wire_run_options(RunOptions& options);

}  // namespace virel::app
