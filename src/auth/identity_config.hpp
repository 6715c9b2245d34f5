// Where the identity server lives and who we are to it. The realm URL is a build setting
// (VIREL_IDENTITY_REALM_URL); it is the ID token's expected issuer and the base of the token,
// userinfo and logout endpoints. No environment variable overrides it.
#pragma once
#include <string>
#include <string_view>

namespace virel::auth {

inline constexpr std::string_view kClientId = "virel-assistant-desktop";

struct IdentityConfig {
  std::string realm_url;  // issuer, without a trailing slash

  std::string oidc_base() const { return realm_url + "/protocol/openid-connect"; }
  std::string token_endpoint() const { return oidc_base() + "/token"; }
  std::string userinfo_endpoint() const { return oidc_base() + "/userinfo"; }
  std::string logout_endpoint() const { return oidc_base() + "/logout"; }
};

// The realm URL built into the program. Test builds (VIREL_TEST_HOOKS) also accept
// VIREL_TEST_IDENTITY_REALM_URL (https or loopback only) for end-to-end runs against a stand-in.
IdentityConfig builtin_identity_config();

// Tokens travel to and from the identity server only over verified TLS: an https URL, or plain
// http to a loopback host (the local stand-in in tests); the same rule as for backend origins.
// Anything else is refused before sending.
bool is_trusted_identity_url(std::string_view url);

}  // namespace virel::auth
