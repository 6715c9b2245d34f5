// The sign-in subsystem's commands in the program: browser sign-in and re-authentication with
// the program's windows, browser and loopback server; sign-out with the capture drain and the
// overlay hide; the account API proxy, avatar and catalogue requests.
#pragma once
#include "app/command_services.hpp"
#include "app/neighbours.hpp"

namespace virel::app {

void wire_signin(CommandServices& services, Neighbours& neighbours);

}  // namespace virel::app
