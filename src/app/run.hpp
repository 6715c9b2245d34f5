// The program's spine: start logging, assemble the application from the shell, its plugins and
// the program's hooks, build the configuration on an 8 MiB thread, and run the event loop. Never
// returns: the process ends with the loop's exit code (or is replaced by a restart).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command_services.hpp"
#include "app/neighbours.hpp"
#include "shell/backend.hpp"
#include "shell/plugins.hpp"

namespace virel::app {

struct RunOptions {
  std::vector<std::string> args;
  // Creates the window back end (called after the plugins have started).
  std::function<std::unique_ptr<shell::Backend>()> make_backend;
  // The wiring of the other subsystems: it must give every command its body and every neighbour
  // operation its implementation, or run() refuses to start (see check_wiring).
  std::function<void(core::CommandServices&, Neighbours&)> wire;
  shell::PlatformDescriptor platform;
  // The loopback redirect server behind the shell's `oauth` commands (the sign-in subsystem's).
  shell::OAuthHooks oauth;
  // The backend origin and application secret for the log sink (the sign-in subsystem's
  // resolvers when wired; else the environment overrides and the built-in values).
  std::function<std::string()> backend_url;
  std::function<std::optional<std::string>()> app_secret;
};

[[noreturn]] void run(RunOptions options);

// Fails, naming each one, when a neighbour operation, a command body or a sign-in hook of the
// shell's oauth commands was left unwired.
Status check_wiring(const core::CommandServices& services, const Neighbours& neighbours,
                    const shell::OAuthHooks& oauth);

// How long the exit may wait for pending writes once the loop has ended.
inline constexpr std::chrono::milliseconds kExitFlushBudget{3000};

// The exit path after the loop has ended, for Quit and for SIGTERM/SIGINT alike: the shortcut
// worker stopped, the meeting prompt closed, pending journal records and the token write flushed
// within kExitFlushBudget, then one shutdown record logged.
void finish_exit(shell::App& app);

// Builds the configuration on a dedicated thread with an 8 MiB stack and joins it. On failure
// writes the notice to standard error and ends the process with exit code 101.
config::ApplicationContext build_context_on_big_stack();

}  // namespace virel::app
