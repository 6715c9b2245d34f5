// The one place that hands out the signed-in user's access token. A fresh token (more than 60 s
// left) comes straight from the token cache; a stale one is refreshed at the identity server's
// token endpoint under the token lock, so that many callers with the same stale token cause one
// refresh and all receive its result. The new bundle replaces the cache at once and is written to
// the credential store in the background; a failed write is retried on the next token use.
//
// All calls block (HTTP and credential store): run them on a blocking thread.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "auth/token_bundle.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

// Refresh when this many seconds or fewer remain.
inline constexpr std::uint64_t kRefreshMarginSecs = 60;
// expires_in assumed when a token reply gives none (or an unusable one).
inline constexpr std::uint64_t kDefaultExpiresInSecs = 300;
// Longest lifetime believed for an access token. Identity servers hand out minutes; a reply that
// claims more (up to 2^64 - 1 s) would otherwise keep one token "fresh" for ever, never refreshed
// and never re-checked.
inline constexpr std::uint64_t kMaxExpiresInSecs = 24 * 60 * 60;

enum class TokenErrorKind { transient, session };

struct TokenError {
  TokenErrorKind kind;
  std::string message;

  bool operator==(const TokenError&) const = default;
};

using TokenResult = std::expected<std::string, TokenError>;

// True while now + 60 s is strictly less than expires_at, and expires_at lies at most
// kMaxExpiresInSecs ahead (a bundle stored with a longer lifetime is refreshed, which clamps it).
bool bundle_is_fresh(const TokenBundle& bundle, std::uint64_t now);

// Turns a token endpoint's (or the desktop exchange's) 2xx body into a bundle: access_token
// (string, required), refresh_token (string or none), expires_in (non-negative integer, else 300),
// id_token (non-empty string or none); expires_at = now + expires_in, expires_in clamped to
// kMaxExpiresInSecs (and the sum to the largest time). Errors: "token JSON: …",
// "missing access_token".
Result<TokenBundle> read_token_response(std::string_view body, std::uint64_t now);

// A valid access token, refreshing it when 60 s or less remain.
TokenResult current_access_token(AuthContext& ctx);
TokenResult current_access_token();  // the process-wide session

// The text a command shows for a token failure: the message itself for a session failure; for a
// transient one the fixed "Сервер временно недоступен. Попробуйте ещё раз." (the real message is
// logged as a warning).
std::string token_failure_message(const TokenError& error);

}  // namespace virel::auth
