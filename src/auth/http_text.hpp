// Small text helpers for talking to the identity server: lossy UTF-8 decoding of reply bodies,
// capping of bodies quoted in error texts, HTTP reason phrases and form encoding.
// Error texts may quote a server's reply; the quote is always capped so that a large or hostile
// body never fills a message or the log.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virel::auth {

// Longest quote of a server body inside an error text, in characters.
inline constexpr std::size_t kQuotedBodyLimit = 500;

// Longest identity-server answer read (token and userinfo answers are a few kilobytes). Past it
// the transfer stops: an error answer is quoted from what arrived, a 2xx one is a body failure.
inline constexpr std::size_t kIdentityBodyLimit = 1u << 20;

// The text of a 2xx answer cut at kIdentityBodyLimit.
std::string identity_body_too_large();

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Appends at most `limit` characters (Unicode scalar values) of valid UTF-8 `source` to `target`.
void push_chars_limited(std::string& target, std::string_view source, std::size_t limit);

// A body as quoted in an error text: decoded lossily and cut to kQuotedBodyLimit characters,
// with "…" marking a cut.
std::string quote_body(std::string_view body);

// quote_body for an error answer to a request that carried secrets (a refresh token, an access
// token, an authorization code and its verifier): an identity server may echo them in its error
// text, which then reaches the log records, the console and the log upload. Every occurrence of
// one of `secrets` (empty ones ignored) and all token-shaped text (redact_token_text) read
// "[redacted]" before the quote is cut.
std::string quote_error_body(std::string_view body, std::initializer_list<std::string_view> secrets);

// Masks token-shaped text: every run of at least kTokenShapedLength characters from the
// alphabets of base64, base64url and JWTs (letters, digits, "-", "_", ".", "~", "+", "/", "=")
// that holds both a letter and a digit reads "[redacted]". Words, numbers and short ids pass.
inline constexpr std::size_t kTokenShapedLength = 24;
std::string redact_token_text(std::string_view text);

// "400 Bad Request"; "<code> <unknown status code>" for codes without a standard phrase.
std::string status_with_reason(long status);

// application/x-www-form-urlencoded body from ordered pairs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace virel::auth
