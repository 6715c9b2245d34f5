#include "auth/identity_config.hpp"

#include <cctype>

#ifndef VIREL_IDENTITY_REALM_URL
#define VIREL_IDENTITY_REALM_URL "http://127.0.0.1:8787/realms/virel"
#endif

namespace virel::auth {

IdentityConfig builtin_identity_config() {
  std::string url = VIREL_IDENTITY_REALM_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return IdentityConfig{url};
}

bool is_trusted_identity_url(std::string_view url) {
  auto starts_with_ci = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  if (starts_with_ci("https://")) return url.size() > 8;
  if (!starts_with_ci("http://")) return false;
  std::string_view rest = url.substr(7);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace virel::auth
