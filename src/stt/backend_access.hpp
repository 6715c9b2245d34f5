// What the STT code asks of the sign-in layer and the network, gathered so tests can replace it:
// the backend origin, the application secret, the access token and the HTTP client.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "runtime/http_client.hpp"
#include "runtime/result.hpp"

namespace virel::stt {

struct BackendAccess {
  std::function<std::string()> backend_url;                   // as resolved, unchanged
  std::function<std::optional<std::string>()> app_secret;     // none when no secret is known
  std::function<std::optional<std::string>()> access_token;   // none on any token failure
  std::function<Result<http::Response>(const http::Request&)> send;
  std::string extra_ca_file;  // trusted for wss in addition to the system store (test builds only)
};

// The program's: resolve_backend_url, resolve_app_secret, current_access_token and the shared
// HTTP client. In test builds VIREL_TEST_STT_CA_FILE names an extra CA file for the relay socket.
BackendAccess program_backend_access();

// The origin with every trailing "/" removed.
inline std::string trim_trailing_slashes(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace virel::stt
