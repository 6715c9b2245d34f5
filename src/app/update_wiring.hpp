// The update run inside the program: its dependencies from the application (gate, configuration,
// events, idleness, restart), the command check_for_updates_now and the start-up task.
#pragma once
#include "core/command_services.hpp"
#include "app/neighbours.hpp"
#include "updater/update_check.hpp"
#include "shell/app.hpp"

namespace virel::app {

// The updater's settings: the configuration's endpoint and key (test builds: the environment's
// VIREL_TEST_UPDATER_ENDPOINT and VIREL_TEST_UPDATER_PUBKEY may replace them), this version, and
// the updatable folder this process runs from.
updater::UpdaterSettings updater_settings(shell::App& app);

updater::UpdateCheckDeps make_update_check_deps(shell::App& app);

// Fills check_for_updates_now and the start-up task (3 s after set-up).
void wire_updates(core::CommandServices& services, Neighbours& neighbours);

}  // namespace virel::app
