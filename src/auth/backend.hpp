// Backend origin, application secret, account API origin and the backend probes.
//
// Every backend call starts from resolve_backend_url(); the application secret travels as the
// X-App-Secret header. Both are read from the environment on every call (trimmed; the first
// non-empty variable wins) and otherwise come from the build (VIREL_BACKEND_ORIGIN,
// VIREL_APP_SECRET, VIREL_ACCOUNT_API_ORIGIN). An origin from the environment must be https, or
// plain http to a loopback host; any other value is refused with a warning that names the
// variable, and the built-in origin is used, so a stray variable can never send tokens or the
// secret in the clear to another machine.
//
// test_backend, get_session_id and get_diagnostics are the bodies of the three diagnostic
// commands; none of them ever returns the secret.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"

namespace virel::auth {

enum class ValueSource { runtime_env, compile_time, missing };
// "runtime_env", "compile_time", "missing"
std::string_view source_name(ValueSource source);

// The values the build decides.
struct BackendBuiltins {
  std::string backend_origin;
  std::string app_secret;
  std::string account_api_origin;
};
const BackendBuiltins& builtin_backend_values();

// https://<host>…, or http://<loopback host>… (localhost, 127.x.x.x, [::1]) without user info.
bool is_acceptable_origin(std::string_view url);

struct ResolvedOrigin {
  std::string url;
  ValueSource source = ValueSource::compile_time;
};
// The backend origin and where it came from. Used exactly as resolved: callers append paths
// beginning with "/" (a trailing "/" in the value is kept).
ResolvedOrigin resolve_backend_origin(const BackendBuiltins& builtins = builtin_backend_values());
std::string resolve_backend_url();

struct AppSecret {
  std::string value;
  ValueSource source = ValueSource::compile_time;
};
// The secret in use and its source; nullopt when neither the environment nor the build gives one.
std::optional<AppSecret> resolve_app_secret_with_source(const BackendBuiltins& builtins = builtin_backend_values());
std::optional<std::string> resolve_app_secret();

// Origin of the service's account API: VIREL_HV_API_BASE when it is not blank, else the built-in
// one; trailing "/" removed.
std::string resolve_account_api_base(const BackendBuiltins& builtins = builtin_backend_values());

// Adds X-App-Secret (when a secret resolves), Authorization "Bearer <token>" and
// X-Client-Session to a backend request.
void backend_auth_headers(http::Request& request, std::string_view access_token, std::string_view client_session_id,
                          const BackendBuiltins& builtins = builtin_backend_values());

// The shared HTTP client of the program's backend and identity requests. A client that cannot be
// built is a broken installation: the program stops with a message saying so.
http::Client& shared_http_client();

// Body of `test_backend`: a GET of "<origin>/health" (10 s, no headers of the program); never
// fails: every failure is data of the result. Keys sorted: body, elapsed_ms, error, ok, stage,
// status, url (each present as its stage says).
nlohmann::json test_backend(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Body of `get_session_id`: the process's client session id, owned by the application state.
std::string get_session_id(std::string_view client_session_id);

// Body of `get_diagnostics`: {app_secret_present, app_secret_source, backend_url,
// backend_url_source}; the sources are those of the values actually in use.
nlohmann::json get_diagnostics(const BackendBuiltins& builtins = builtin_backend_values());

// Decodes bytes as UTF-8 with U+FFFD for every invalid sequence, then keeps at most `limit`
// characters (Unicode scalar values).
std::string utf8_prefix_lossy(std::string_view bytes, std::size_t limit);

}  // namespace virel::auth
