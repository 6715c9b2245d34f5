// Start-up network prewarm; see prewarm.hpp.
#include "app/prewarm.hpp"

#include "auth/backend.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"

namespace virel::app {
namespace {

constexpr std::string_view kBackendTarget = "virel_assistant_lib::commands";
constexpr std::string_view kAuthTarget = "virel_assistant_lib";
constexpr std::size_t kPrewarmBodyLimit = 64 * 1024;

}  // namespace

PrewarmOutcome prewarm_request(const std::string& url, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  // Only the status and protocol are used: a body past a small size is not read on (a normal
  // answer is read whole, so its connection stays pooled for the requests that follow).
  http::Request request{.url = url, .timeout = limit, .body_limit = kPrewarmBodyLimit, .truncate_body = true};
  // The connect phase may not outlast the whole budget: with a limit of 5 s a longer connect
  // timeout drops to 5 s, while a shorter one stays as it is.
  if (request.connect_timeout > limit) request.connect_timeout = limit;
  // The request has to go through the shared client, since a connection opened by another client
  // would sit in a pool that later requests never look in.
  auto response = auth::shared_http_client().send(request);
  PrewarmOutcome outcome;
  if (!response) {
    // Timeouts are kept apart from other failures because the two callers below log them
    // differently. On both paths status, version and elapsed_ms keep their defaults.
    outcome.result = http::is_timeout_error(response.error()) ? PrewarmResult::timed_out : PrewarmResult::failed;
    outcome.error = response.error();
    return outcome;
  }
  // Receiving an answer is enough: the status is stored but not tested, so a 401 or a 503 also
  // ends up as ok.
  outcome.result = PrewarmResult::ok;
  outcome.status = response->status;
  outcome.version = response->version;
  // The cast drops the fraction, so 87.9 ms is reported as 87. The steady clock keeps the figure
  // right when the wall clock is adjusted meanwhile.
  outcome.elapsed_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return outcome;
}

PrewarmOutcome prewarm_backend(std::chrono::milliseconds limit) {
  auto outcome = prewarm_request(auth::resolve_backend_url() + "/health", limit);
  switch (outcome.result) {
    case PrewarmResult::ok:
      log::emit_with(log::Level::info, kBackendTarget,
                     {log::field("status", outcome.status), log::field("elapsed_ms", outcome.elapsed_ms),
                      log::field("version", outcome.version)},
                     "prewarm_backend: OK");
      break;
    case PrewarmResult::failed:
      log::emit_with(log::Level::warn, kBackendTarget, {log::field("error", outcome.error)},
                     "prewarm_backend: request failed (non-fatal)");
      break;
    case PrewarmResult::timed_out:
      log::warn(kBackendTarget, "prewarm_backend: timeout 5s (non-fatal — backend cold or unreachable)");
      break;
  }
  return outcome;
}

PrewarmOutcome prewarm_auth(std::string_view oidc_base, std::chrono::milliseconds limit) {
  // The view is copied into a string first because a string_view cannot be joined to a literal
  // with +. The path is appended as it stands, so the base must carry no trailing slash.
  auto outcome = prewarm_request(std::string(oidc_base) + "/userinfo", limit);
  switch (outcome.result) {
    case PrewarmResult::ok:
      log::emit_with(log::Level::debug, kAuthTarget,
                     {log::field("status", outcome.status), log::field("elapsed_ms", outcome.elapsed_ms)},
                     "prewarm_auth: OK (тёплое соединение к auth-хосту)");
      break;
    case PrewarmResult::failed:
      log::emit_with(log::Level::debug, kAuthTarget, {log::field("error", outcome.error)},
                     "prewarm_auth: request failed (non-fatal)");
      break;
    case PrewarmResult::timed_out:
      log::debug(kAuthTarget, "prewarm_auth: timeout 10s (non-fatal)");
      break;
  }
  return outcome;
}

}  // namespace virel::app
