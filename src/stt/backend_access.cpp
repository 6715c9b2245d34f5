/*
 * Wires BackendAccess to the program's own sign-in and HTTP functions, which run at each call, so
 * nothing is resolved while the struct is built.
 */
#include "stt/backend_access.hpp"

#include <cstdlib>

#include "auth/access_token.hpp"
#include "auth/backend.hpp"

namespace virel::stt {

BackendAccess program_backend_access() {
  BackendAccess access;
  access.backend_url = [] { return auth::resolve_backend_url(); };
  access.app_secret = [] { return auth::resolve_app_secret(); };
  access.access_token = []() -> std::optional<std::string> {
    auto token = auth::current_access_token();
    // The reason for the failure is dropped; callers learn only that there is no token.
    if (!token) return std::nullopt;
    return *token;
  };
  access.send = [](const http::Request& request) { return auth::shared_http_client().send(request); };
#ifdef VIREL_TEST_HOOKS
  if (const char* ca = std::getenv("VIREL_TEST_STT_CA_FILE")) access.extra_ca_file = ca;
#endif
  return access;
}

}  // namespace virel::stt
