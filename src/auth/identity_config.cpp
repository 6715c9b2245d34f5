#include "auth/identity_config.hpp"

#include "auth/backend.hpp"

#ifndef VIREL_IDENTITY_REALM_URL
#define VIREL_IDENTITY_REALM_URL "http://127.0.0.1:8787/realms/virel"
#endif

namespace virel::auth {

IdentityConfig builtin_identity_config() {
  std::string url = VIREL_IDENTITY_REALM_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return IdentityConfig{url};
}

bool is_trusted_identity_url(std::string_view url) { return is_acceptable_origin(url); }

}  // namespace virel::auth
