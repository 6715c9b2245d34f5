// The dispatcher on a running headless App with the program's managed states and windows.
#pragma once
#include "../shell/headless_fixture.hpp"
#include "core/app_state.hpp"
#include "core/command_services.hpp"
#include "app/dispatcher.hpp"
#include "app/neighbours.hpp"
#include "core/session_id.hpp"
#include "core/update_gate.hpp"

namespace virel::app::testing {

using shell::testing::Answer;

struct DispatcherApp {
  std::shared_ptr<core::CommandServices> services = std::make_shared<core::CommandServices>();
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::shared_ptr<Neighbours> neighbours = make_default_neighbours();
  std::unique_ptr<shell::testing::HeadlessApp> h;

  explicit DispatcherApp(std::vector<std::string> windows = {"home", "meeting-prompt", "center-guide"}) {
    shell::Builder b;
    b.invoke_handler(invoke_handler);
    b.setup([this, windows](shell::App& app) {
      app.state().manage(services);
      app.state().manage(state);
      app.state().manage(neighbours);
      app.state().manage(std::make_shared<core::UpdateGate>());
      app.state().manage(std::make_shared<core::ClientSessionId>(core::ClientSessionId{"1700000000-42"}));
      app.state().manage(std::make_shared<core::StartupPhaseState>(std::chrono::steady_clock::now()));
      for (const auto& label : windows) {
        config::WindowSettings w;
        w.label = label;
        w.url = label + ".html";
        ASSERT_TRUE(app.create_window(w));
      }
    });
    h = std::make_unique<shell::testing::HeadlessApp>(std::move(b));
  }
  // Window-surface jobs hold the application: let the queued ones finish before it goes away.
  ~DispatcherApp() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (neighbours->enqueue_surface_job(*h->app, [done](shell::App&) { done->set_value(); }))
      finished.wait_for(std::chrono::seconds(10));
  }
  Answer call(const std::string& label, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    return h->call(label, cmd, std::move(args));
  }
};

}  // namespace virel::app::testing
