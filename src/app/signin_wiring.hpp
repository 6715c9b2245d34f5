// The sign-in subsystem's commands in the program: browser sign-in and re-authentication with
// the program's windows, browser and loopback server; sign-out with the capture drain and the
// overlay hide; the account API proxy, avatar and catalogue requests.
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"
#include "shell/plugins.hpp"

namespace virel::app {

void wire_signin(core::CommandServices& services, Neighbours& neighbours);

// The shell's `oauth` commands on the sign-in's loopback redirect server: "start" {config?:
// {response?: page text}} answers the port and sends each redirect URL to the calling window as
// the event "oauth://url"; "cancel" {port} stops that server.
shell::OAuthHooks signin_oauth_hooks();

}  // namespace virel::app
