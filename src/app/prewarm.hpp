// Start-up network prewarm: right after start-up, one cheap GET to the backend ("/health") and one
// to the identity server ("<oidc base>/userinfo") open the connections (name lookup, TCP, TLS) in
// the shared HTTP client's pool before the first real request needs them. The answers are only
// logged; no outcome has any effect on the program, and nothing is retried.
//
// The set-up spawns each function once as a detached task on the shared runtime's blocking pool:
//   runtime.spawn_blocking([] { prewarm_backend(); });
//   runtime.spawn_blocking([] { prewarm_auth(auth::builtin_identity_config().oidc_base()); });
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace virel::app {

enum class PrewarmResult { ok, failed, timed_out };

struct PrewarmOutcome {
  PrewarmResult result = PrewarmResult::failed;
  long status = 0;       // ok: the HTTP status, whatever it is
  long elapsed_ms = 0;   // ok: from the start of the request to the answer
  std::string version;   // ok: "HTTP/1.1", …
  std::string error;     // failed: the client's error text
};

// One GET of `url` on the shared client with no headers of the program, bounded by `limit`.
PrewarmOutcome prewarm_request(const std::string& url, std::chrono::milliseconds limit);

// GET <backend origin>/health within 5 s; logs under virel_assistant_lib::commands.
PrewarmOutcome prewarm_backend(std::chrono::milliseconds limit = std::chrono::seconds(5));

// GET <oidc_base>/userinfo within 10 s; logs at DEBUG under virel_assistant_lib. An error status
// (the identity server refuses a request without a token) still counts as OK: the connection is up.
PrewarmOutcome prewarm_auth(std::string_view oidc_base, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace virel::app
