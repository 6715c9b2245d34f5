// The first thing the program does: fix the start instant and the client session id, start the
// "log-sink" thread with its forwarding task, install the logging stack (filter from
// VIREL_ASSISTANT_LOG, console formatter honouring NO_COLOR, log-sink layer) and log
// "virel-assistant starting". Nothing may log before the stack is installed; failures here are
// fatal to the program (start_logging_or_exit).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/log_sink.hpp"
#include "runtime/log_console.hpp"
#include "runtime/result.hpp"

namespace virel::logging {

struct StartLoggingOptions {
  // The backend origin and application secret (resolve_backend_url / resolve_app_secret).
  std::function<std::string()> backend_url;
  std::function<std::optional<std::string>()> app_secret;
  std::string app_version = kDefaultAppVersion;
  // More record layers after the log sink's (for example the test control socket's record ring).
  std::vector<log::Layer> extra_layers;
  // Environment lookup; unset returns none. Default: the process environment.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // Tests: console stream instead of standard output (colours still follow NO_COLOR), the
  // sink's poster and clock, and replacing an already installed stack.
  std::function<std::shared_ptr<log::Console>(bool colors)> make_console;
  LogPoster poster;
  std::shared_ptr<runtime::Clock> clock;
  std::function<void(std::size_t)> on_uploaded;
  bool replace_installed_for_tests = false;
};

struct StartedLogging {
  std::chrono::steady_clock::time_point start_instant;
  std::string session_id;
  LogSinkLayer sink_layer;  // shares the layer's drop count
};

// Errors: "log-sink runtime: …", "failed to set global default subscriber: …".
Result<StartedLogging> start_logging(StartLoggingOptions options);

// As start_logging; on failure writes the error to standard error and ends the process with
// exit code 101, as any start-up panic does.
StartedLogging start_logging_or_exit(StartLoggingOptions options);

}  // namespace virel::logging
