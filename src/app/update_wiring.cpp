/*
 * Connects the updater to the application by packing settings and callbacks into one set of
 * dependencies, used by both the command and the start-up task. The callbacks look up the gate,
 * AppState and neighbours when they are called, not when they are built. They hold the application
 * by reference, so it must outlive every update run. A granted install claim travels as a guard,
 * which the restart callback stores before it restarts.
 */
#include "app/update_wiring.hpp"

#include <mutex>

#include "app/window_helpers.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/env.hpp"
#include "shell/plugins.hpp"

namespace virel::app {

namespace {

// Keeps the Install guard of a successful install until the process is replaced.
struct InstallHold {
  std::mutex mutex;
  std::optional<core::UpdateGateGuard> guard;
};

}  // namespace

updater::UpdaterSettings updater_settings(shell::App& app) {
  updater::UpdaterSettings settings;
  // Stays null when neither source exists; find then returns end, and the endpoints and key are
  // left empty.
  core::Json config;
  // Registered hooks replace the configuration's updater section entirely; the two are not merged.
  if (auto hooks = app.state().try_get<shell::UpdaterHooks>()) config = hooks->settings;
  else if (auto it = app.context().config.plugins.find("updater"); it != app.context().config.plugins.end())
    config = it->second;
  // Entries that are not strings are skipped, and the others keep their order.
  if (auto e = config.find("endpoints"); e != config.end() && e->is_array())
    for (const auto& v : *e)
      if (v.is_string()) settings.endpoints.push_back(v.get<std::string>());
  if (auto k = config.find("pubkey"); k != config.end() && k->is_string()) settings.pubkey = k->get<std::string>();
#ifdef VIREL_TEST_HOOKS
  // Replaces the whole list with this one endpoint.
  if (auto v = env::first_non_empty({"VIREL_TEST_UPDATER_ENDPOINT"})) settings.endpoints = {*v};
  if (auto v = env::first_non_empty({"VIREL_TEST_UPDATER_PUBKEY"})) settings.pubkey = *v;
#endif
  settings.current_version = app.context().config.version.text();
  settings.install_root = updater::updatable_root();
  return settings;
}

updater::UpdateCheckDeps make_update_check_deps(shell::App& app) {
  updater::UpdateCheckDeps deps;
  if (auto gate = app.state().try_get<core::UpdateGate>()) deps.gate = *gate;
  deps.current = app.context().config.version.text();
  deps.clock = runtime::real_clock();
  // The settings are read when the updater is built, and a build failure comes back as an error
  // result.
  deps.build_updater = [&app]() -> Result<std::unique_ptr<updater::UpdaterApi>> {
    auto built = updater::Updater::build(updater_settings(app));
    if (!built) return fail(built.error());
    return std::unique_ptr<updater::UpdaterApi>(std::move(*built));
  };
  deps.emit = [&app](const nlohmann::ordered_json& status) { app.emit(updater::kUpdateStatusEvent, status); };
  deps.claim_install = [&app]() -> std::optional<core::UpdateGateGuard> {
    auto gate = app.state().try_get<core::UpdateGate>();
    auto state = try_app_state(app);
    // A missing gate or AppState looks like a refused claim to the caller, so no install guard is
    // given without both.
    if (!gate || !state) return std::nullopt;
    auto n = neighbours(app);
    return gate->claim_update_install(*state, core::GateIdleness{n->recovery_journals_idle, n->meeting_activity_idle});
  };
  deps.idle = [&app] {
    auto n = neighbours(app);
    // Asked before the state lock is taken, so the journal check does not run under it; the result
    // is passed on to the meeting check, which needs the locked fields.
    const bool journals_idle = n->recovery_journals_idle();
    auto state = try_app_state(app);
    // Unknown state counts as not idle.
    if (!state) return false;
    auto locked = state->lock();
    return n->meeting_activity_idle(*locked, journals_idle);
  };
  deps.restart = [&app](core::UpdateGateGuard guard) {
    auto hold = app.state().try_get<InstallHold>();
    // Created on first use, then looked up again so that the guard goes into the registered
    // object.
    if (!hold) {
      app.state().manage(std::make_shared<InstallHold>());
      hold = app.state().try_get<InstallHold>();
    }
    if (hold) {
      std::lock_guard lock(hold->mutex);
      // Moved into managed state because the parameter's lifetime ends with this call.
      hold->guard.emplace(std::move(guard));
    }
    // A restart takes no exit claim: the Install claim already keeps everything else out.
    app.restart();
  };
  return deps;
}

void wire_updates(core::CommandServices& services, Neighbours& neighbours) {
  // Answers null whatever the check found; the status reaches the pages through deps.emit.
  services.update.check_for_updates_now = [](core::CommandEnv& env) -> core::CommandResult {
    run_update_check(make_update_check_deps(env.app));
    return core::Json(nullptr);
  };
  neighbours.startup_update_check = [](shell::App& app) {
    runtime::shared_runtime().spawn_blocking([&app] {
      auto deps = make_update_check_deps(app);
      // Sleeps on a blocking worker, so set-up does not wait. The dependencies, including the
      // gate, were already gathered before the delay.
      deps.clock->sleep_for(updater::kStartupCheckDelay);
      run_update_check(deps);
    });
  };
}

}  // namespace virel::app
