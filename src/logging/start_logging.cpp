/*
 * Brings up process-wide logging: the upload worker first, then the filter, console and layers,
 * and last a start line through the finished stack. The channel links the two halves, with the
 * worker receiving from it and the sink layer sending into it. Environment lookups go through one
 * replaceable function, and failures come back as a result that the exiting variant turns into a
 * message and an exit code.
 */
#include "logging/start_logging.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/session_id.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_stack.hpp"

namespace virel::logging {
namespace {

// An unset variable gives none, while one set to nothing gives an empty string. The copy stays
// valid if the environment changes later.
std::optional<std::string> process_getenv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

}  // namespace

Result<StartedLogging> start_logging(StartLoggingOptions options) {
  // 1-2: the start instant and the session id.
  const auto start_instant = std::chrono::steady_clock::now();
  std::string session_id = core::make_client_session_id();
  auto getenv = options.getenv ? options.getenv : process_getenv;

  // 3-4: the channel and the log-sink thread, running before any record can be produced.
  auto channel = std::make_shared<LogRecordChannel>(kLogChannelCapacity);
  LogSinkConfig config;
  config.session_id = session_id;
  // A missing callback gives an empty origin here and no secret below.
  config.backend_origin = options.backend_url ? options.backend_url() : std::string();
  config.app_secret = options.app_secret ? options.app_secret() : std::nullopt;
  config.app_version = options.app_version;
  config.clock = options.clock;
  config.poster = options.poster;
  config.on_uploaded = options.on_uploaded;
  auto sink = LogSinkRuntime::start(channel, std::move(config));
  // No stack has been installed at this point, so a failure leaves the process's logging as it
  // was.
  if (!sink) return fail("log-sink runtime: " + sink.error());
  sink->detach();  // lives as long as the process

  // 5-7: filter, console, the log-sink layer outermost; the stack becomes the process default.
  auto env_filter = getenv(log::kFilterEnvVar);
  log::StackOptions stack;
  stack.filter = log::Filter::from_env_value(env_filter ? std::optional<std::string_view>(*env_filter) : std::nullopt);
  auto no_color = getenv("NO_COLOR");
  bool colors = log::colors_from_no_color(no_color ? std::optional<std::string_view>(*no_color) : std::nullopt);
  stack.console = options.make_console ? options.make_console(colors) : log::Console::to_stdout(colors);
  LogSinkLayer layer(channel);
  // The stack gets a copy that shares its state with the returned layer, so the caller can read
  // the same drop count.
  stack.layers.push_back(layer);
  for (auto& extra : options.extra_layers) stack.layers.push_back(std::move(extra));
  if (options.replace_installed_for_tests) {
    log::replace_stack_for_tests(std::move(stack));
  } else if (auto installed = log::install(std::move(stack)); !installed) {
    return fail("failed to set global default subscriber: " + installed.error());
  }

  // 8: the start line.
  log::emit_with(log::Level::info, "virel_assistant_lib", {log::field("session_id", session_id)},
                 "virel-assistant starting");
  return StartedLogging{start_instant, std::move(session_id), std::move(layer)};
}

StartedLogging start_logging_or_exit(StartLoggingOptions options) {
  auto started = start_logging(std::move(options));
  if (!started) {
    // Written straight to stderr, since logging did not come up.
    std::fprintf(stderr, "%s\n", started.error().c_str());
    std::exit(101);
  }
  return std::move(*started);
}

}  // namespace virel::logging
