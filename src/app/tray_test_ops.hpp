// Test builds only: control-socket ops for the tray and the exit decision.
//   {"op":"force_journals","state":"busy"|"idle"|"real"}  -> the journals' idleness as the exit and
//                                                           install claims see it
//   {"op":"tray_report"}  -> {"exists","visible","tooltip","menu":[{id,text,enabled}],
//                             "icon":{"width","height","sha256"}|null}
#pragma once
#ifdef VIREL_TEST_HOOKS
#include "app/neighbours.hpp"

namespace virel::app {

// Wraps the journals' idleness with the override; call before the application starts.
void register_tray_test_ops(Neighbours& neighbours);

}  // namespace virel::app
#endif
