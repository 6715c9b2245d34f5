// The identity server's realm URL and the trust rule for its URLs (see identity_config.hpp).
#include "auth/identity_config.hpp"

#include <cstdlib>

#include "auth/backend.hpp"

#ifndef VIREL_IDENTITY_REALM_URL
#define VIREL_IDENTITY_REALM_URL "http://127.0.0.1:8787/realms/virel"
#endif

namespace virel::auth {

IdentityConfig builtin_identity_config() {
  std::string url = VIREL_IDENTITY_REALM_URL;
#ifdef VIREL_TEST_HOOKS
  // Test builds only: end-to-end runs point the program at a stand-in on a port of its own.
  if (const char* test_realm = std::getenv("VIREL_TEST_IDENTITY_REALM_URL");
      test_realm != nullptr && is_trusted_identity_url(test_realm)) {
    url = test_realm;
  }
#endif
  while (!url.empty() && url.back() == '/') url.pop_back();
  return IdentityConfig{url};
}

bool is_trusted_identity_url(std::string_view url) { return is_acceptable_origin(url); }

}  // namespace virel::auth
