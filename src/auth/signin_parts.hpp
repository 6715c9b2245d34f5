// The pure pieces of the browser sign-in: PKCE values, the two browser URLs, the redirect's
// parsing and checks, and the page the browser shows after the redirect. No I/O here.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/crypto.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::size_t kVerifierLength = 96;
inline constexpr std::string_view kReauthScope = "openid offline_access";
inline constexpr std::string_view kRedirectOriginError = "redirect origin does not match the armed loopback callback";

// Source of secure random bytes (crypto::random_bytes in the program).
using RandomSource = std::function<Result<crypto::Bytes>(std::size_t)>;
RandomSource system_random();

// 96 characters, each uniform over the 66-character alphabet (rejection sampling: bytes of 198
// and above are drawn again, so no character is favoured).
Result<std::string> make_code_verifier(const RandomSource& random);
// base64url (no padding) of SHA-256 of the verifier: 43 characters.
std::string code_challenge(std::string_view verifier);
// 32 random bytes as base64url without padding: 43 characters.
Result<std::string> make_state(const RandomSource& random);

// The given locale when it is one of ru, en, es, de, fr, ja, it, ko, pt-BR (exactly); else "en".
std::string signin_locale(const std::optional<std::string>& ui_locale);

// Keeps A-Z a-z 0-9 - . _ ~, a space becomes "+", every other byte "%xx" in lower-case hex.
std::string encode_query_component(std::string_view text);

// Splits at "&" (empty pieces skipped) and at each piece's first "="; "+" is a space; percent
// escapes are decoded (malformed ones kept as written); invalid UTF-8 becomes U+FFFD; the last
// of duplicate keys wins.
std::map<std::string, std::string> parse_redirect_query(std::string_view query);

struct RedirectUrl {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  std::string host;  // as written
  std::optional<std::uint32_t> port;
  std::string path;  // "/" when empty
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
// An absolute http(s)-style URL. Errors describe what is malformed (the caller prefixes them).
Result<RedirectUrl> parse_redirect_url(std::string_view url);

// Accepts only http://127.0.0.1:<armed port>/callback with no user, password or fragment.
Status check_redirect_origin(const RedirectUrl& url, std::uint16_t armed_port);

// & < > " ' in that order.
std::string escape_html(std::string_view text);

// "http://127.0.0.1:<port>/callback".
std::string redirect_uri_for(std::uint16_t port);

// "<login page>?desktop=1&redirect_uri=…&state=…&code_challenge=…&code_challenge_method=S256&ui_locale=…"
std::string login_browser_url(std::string_view login_page, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge, std::string_view locale);
// "<oidc base>/auth?client_id=…&redirect_uri=…&response_type=code&scope=…&state=…&code_challenge=…
//  &code_challenge_method=S256&max_age=0&prompt=login&ui_locales=…"
std::string reauth_browser_url(std::string_view oidc_base, std::string_view redirect_uri, std::string_view state,
                               std::string_view challenge, std::string_view locale);

// The page shown after the redirect; the three texts are escaped here, `lang` is inserted as is.
std::string success_page(std::string_view lang, std::string_view title, std::string_view heading,
                         std::string_view return_text);

// Source texts of the page (looked up in the sign-in locale).
inline constexpr std::string_view kSuccessTitle = "Вирел Ассистент";
inline constexpr std::string_view kSuccessHeading = "Вход выполнен";
inline constexpr std::string_view kSuccessReturn = "Можно закрыть эту вкладку и вернуться в приложение «Вирел Ассистент».";

// Byte-for-byte comparison whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace virel::auth
