#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/home_window.hpp"
#include "app/neighbours.hpp"
#include "app/setup.hpp"
#include "updater/updater_package.hpp"
#include "logging/start_logging.hpp"
#include "app/window_events.hpp"
#include "config/app_config.hpp"
#include "config/build_info.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "shell/plugins.hpp"
#ifdef VIREL_TEST_HOOKS
#include "app/test_ops.hpp"
#include "app/tray_test_ops.hpp"
#include "shell/test_control.hpp"
#endif

namespace virel::app {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
constexpr const char* kRunTarget = "virel_assistant_lib";

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ConfigJob {
  std::optional<config::ApplicationContext> context;
  std::string error;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
#ifdef VIREL_TEST_HOOKS
    if (env::first_non_empty({"VIREL_TEST_FAIL_CONFIG"}).value_or("") == "1")
      throw std::runtime_error("configuration fault injected for tests");
#endif
    job->context = config::build_app_context(config::embedded_assets());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

std::string backend_url() {
  return env::first_non_empty({"VIREL_ASSISTANT_BACKEND_URL", "QUARVELIN_BACKEND_URL"})
      .value_or(config::build::kBackendOrigin);
}

std::optional<std::string> app_secret() {
  if (auto v = env::first_non_empty({"VIREL_ASSISTANT_APP_SECRET", "QUARVELIN_APP_SECRET"})) return v;
  std::string built = env::trim(config::build::kAppSecret);
  if (built.empty()) return std::nullopt;
  return built;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

Status check_wiring(const core::CommandServices& services, const Neighbours& neighbours,
                    const shell::OAuthHooks& oauth) {
  const auto operations = missing_neighbour_slots(neighbours);
  const auto commands = core::missing_commands(services);
  std::vector<std::string> hooks;
  if (!oauth.start) hooks.emplace_back("oauth start");
  if (!oauth.cancel) hooks.emplace_back("oauth cancel");
  if (operations.empty() && commands.empty() && hooks.empty()) return {};
  std::string message = "the program's wiring is incomplete";
  if (!operations.empty()) message += "; neighbour operations without an implementation: " + joined(operations);
  if (!commands.empty()) message += "; commands without a body: " + joined(commands);
  if (!hooks.empty()) message += "; sign-in hooks without an implementation: " + joined(hooks);
  return fail(message);
}

void finish_exit(shell::App& app) {
  const auto deadline = std::chrono::steady_clock::now() + kExitFlushBudget;
  auto n = neighbours(app);
  // First the worker that moves windows and writes the shortcut settings: nothing of it runs
  // beside the last writes, and a settings write it had begun is complete before the process ends.
  n->stop_shortcut_worker(app);
  n->close_meeting_prompt_at_exit(app);
  const bool complete = n->flush_at_exit(deadline);
  const auto signal = app.exit_signal();
  const char* reason = !signal ? "quit" : *signal == SIGINT ? "SIGINT" : "SIGTERM";
  if (complete) log::info(kRunTarget, "shutdown: exiting ({}), pending writes flushed", reason);
  else log::warn(kRunTarget, "shutdown: exiting ({}), a pending write did not finish in time", reason);
}

config::ApplicationContext build_context_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

void run(RunOptions options) {
  // Steps 1-8: start instant, session id, the log sink and the logging stack.
  logging::StartLoggingOptions logging;
  logging.backend_url = options.backend_url ? options.backend_url : backend_url;
  logging.app_secret = options.app_secret ? options.app_secret : app_secret;
#ifdef VIREL_TEST_HOOKS
  // Test builds keep the recent records for the control socket's "logs" request.
  logging.extra_layers.push_back(shell::test_log_layer());
#endif
  logging::StartedLogging started = start_logging_or_exit(std::move(logging));

  // Every command body and neighbour operation comes from the wiring: with one missing the program
  // would fail later in front of the user, so it does not start at all.
  auto services = std::make_shared<core::CommandServices>();
  auto neighbours_ = std::make_shared<Neighbours>();
  if (options.wire) options.wire(*services, *neighbours_);
  if (auto complete = check_wiring(*services, *neighbours_, options.oauth); !complete) panic(complete.error());

  // Steps 9-10: plugins in order, then the program's hooks.
  shell::Builder builder;
  builder.plugin(shell::single_instance_plugin(on_second_instance, options.args));
  // Steps 11: the configuration, built on its own big-stack thread, before the shell/updater
  // plugins read their settings from it.
  config::ApplicationContext context = build_context_on_big_stack();
  builder.plugin(shell::shell_plugin(context.config.plugins.at("shell")))
      .plugin(shell::updater_plugin(context.config.plugins.at("updater")))
      .plugin(shell::process_plugin())
      .plugin(shell::oauth_plugin(options.oauth))
      .plugin(shell::opener_plugin(context.config.plugins.at("shell").value("open", std::string())))
      .plugin(shell::global_shortcut_plugin(
          [](shell::App& a, std::uint32_t id, shell::ShortcutState state) { neighbours(a)->on_global_shortcut(a, id, state); },
          neighbours_->hot_key_registrar()))
      .plugin(shell::autostart_plugin());
  builder.on_window_event(on_window_event)
      .setup([session = started.session_id, start = started.start_instant](shell::App& app) {
        setup(app, SetupInputs{session, start});
      })
      .invoke_handler(invoke_handler)
      .platform(options.platform);

  // Step 12.
  auto built = builder.build(std::move(context), options.make_backend);
  if (!built) panic("error while building the application: " + built.error());
  std::unique_ptr<shell::App> app = std::move(*built);
  app->state().manage(services);
  app->state().manage(neighbours_);
#ifdef VIREL_TEST_HOOKS
  if (auto socket = env::first_non_empty({"VIREL_TEST_CONTROL_SOCKET"})) {
    register_app_test_ops();
    register_tray_test_ops(*neighbours_);
    if (auto status = shell::start_test_control(*app, *socket); !status)
      log::error("virel_assistant_lib::test_control", "test control socket failed: {}", status.error());
  }
#endif

  // Step 13: the loop; at its final exit the meeting prompt is marked exiting and closed.
  const int code = app->run([](shell::App& a) { finish_exit(a); });
  std::fflush(stdout);
  if (app->restart_requested()) {
    std::vector<char*> argv;
    // From an updatable folder the restart goes through <root>/current, which an install has just
    // switched: /proc/self/exe would run the replaced program again.
    std::string self = "/proc/self/exe";
    if (auto installed = updater::restart_path()) self = installed->string();
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
  }
  std::_Exit(code);
}

}  // namespace virel::app
