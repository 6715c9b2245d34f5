// The meeting-records commands in the program: the meetings proxy and the hand-off before a start,
// with the sign-in layer's session, the meeting lifecycle's hand-off and purge, and the shared
// HTTP client.
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"
#include "coach/records_port.hpp"

namespace virel::app {

// The program's port for one call: `state` may be null (no current meeting then).
coach::RecordsPort program_records_port(shell::App& app, core::StateRef state, std::string client_session_id);

void wire_records(core::CommandServices& services, Neighbours& neighbours);

}  // namespace virel::app
