// Access token hand-out and the single-flight refresh (see access_token.hpp).
#include "auth/access_token.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <fmt/format.h>

#include "auth/backend.hpp"
#include "auth/http_text.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace virel::auth {
namespace {

constexpr std::string_view kLogTarget = "virel_assistant_lib::home_commands";
constexpr std::chrono::milliseconds kRefreshTimeout{15000};

TokenError transient(std::string message) { return {TokenErrorKind::transient, std::move(message)}; }
TokenError session(std::string message) { return {TokenErrorKind::session, std::move(message)}; }

bool is_transient_status(long status) { return status == 408 || status == 429 || status >= 500; }

// The stored bundle under the rules shared by the first look and the look under the lock.
std::expected<TokenBundle, TokenError> load_bundle(AuthContext& ctx) {
  auto read = ctx.tokens().read_token_bundle();
  if (!read) return std::unexpected(transient(read.error()));
  if (!*read) return std::unexpected(session("not authenticated"));
  return std::move(**read);
}

TokenResult refresh_locked(AuthContext& ctx, const TokenBundle& stale) {
  if (!stale.refresh_token) return std::unexpected(session("session expired (no refresh token)"));
  if (ctx.exiting()) return std::unexpected(transient("refresh failed: refresh request: the program is exiting"));

  const std::string url = ctx.identity().token_endpoint();
  if (!is_trusted_identity_url(url))
    return std::unexpected(transient("refresh failed: refresh request: identity server URL is neither https nor loopback"));

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_encode({{"grant_type", "refresh_token"},
                              {"client_id", std::string(kClientId)},
                              {"refresh_token", *stale.refresh_token}});
  request.timeout = kRefreshTimeout;
  request.body_limit = kIdentityBodyLimit;
  request.truncate_body = true;
  request.cancel = ctx.exit_cancel();

  const std::uint64_t generation = ctx.session_generation();
  auto response = shared_http_client().send(request);
  if (!response) {
    const std::string& error = response.error();
    if (error.starts_with("read body: "))
      return std::unexpected(transient("refresh failed: refresh body: " + error.substr(11)));
    return std::unexpected(transient("refresh failed: refresh request: " + error));
  }
  if (!response->ok()) {
    std::string message = fmt::format("refresh failed: refresh endpoint {}: {}", status_with_reason(response->status),
                                      quote_error_body(response->body, {*stale.refresh_token, stale.access_token,
                                                                        stale.id_token.value_or("")}));
    if (is_transient_status(response->status)) return std::unexpected(transient(std::move(message)));
    return std::unexpected(session(std::move(message)));
  }

  if (response->truncated)
    return std::unexpected(transient("refresh failed: refresh body: " + identity_body_too_large()));
  auto fresh = read_token_response(utf8_lossy(response->body), ctx.now());
  if (!fresh) return std::unexpected(session("refresh failed: parse response: " + fresh.error()));
  // A reply without a new ID token keeps the one we have; one without a new refresh token keeps
  // the current refresh token, which stays valid until the server rotates it.
  if (!fresh->id_token) fresh->id_token = stale.id_token;
  if (!fresh->refresh_token) fresh->refresh_token = stale.refresh_token;

  // The session was removed (sign-out, a rejected token) while the request was out: its answer
  // must not bring the session back, in memory or in the credential store.
  if (ctx.session_generation() != generation) return std::unexpected(session("not authenticated"));

  std::string token = fresh->access_token;
  ctx.tokens().replace_cache(std::move(*fresh));
  ctx.tokens().schedule_persist();
  return token;
}

}  // namespace

bool bundle_is_fresh(const TokenBundle& bundle, std::uint64_t now) {
  if (bundle.expires_at <= now) return false;
  const std::uint64_t left = bundle.expires_at - now;
  return left > kRefreshMarginSecs && left <= kMaxExpiresInSecs;
}

Result<TokenBundle> read_token_response(std::string_view body, std::uint64_t now) {
  auto parsed = json::parse(body);
  if (!parsed) {
    std::string detail = parsed.error();
    if (detail.starts_with("parse JSON: ")) detail.erase(0, 12);
    return fail("token JSON: " + detail);
  }
  const auto& j = *parsed;
  if (!j.is_object()) return fail("missing access_token");
  auto access = j.find("access_token");
  if (access == j.end() || !access->is_string()) return fail("missing access_token");
  TokenBundle bundle;
  bundle.access_token = access->get<std::string>();
  if (auto it = j.find("refresh_token"); it != j.end() && it->is_string()) bundle.refresh_token = it->get<std::string>();
  std::uint64_t expires_in = kDefaultExpiresInSecs;
  if (auto it = j.find("expires_in"); it != j.end()) {
    if (it->is_number_unsigned()) {
      expires_in = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      expires_in = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (auto it = j.find("id_token"); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    bundle.id_token = it->get<std::string>();
  expires_in = std::min(expires_in, kMaxExpiresInSecs);
  // Saturate: the sum must not wrap around into the past.
  bundle.expires_at = expires_in > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max() : now + expires_in;
  return bundle;
}

TokenResult current_access_token(AuthContext& ctx) {
  // A background write that failed earlier gets another chance whenever the token is used.
  ctx.tokens().retry_failed_write();

  auto bundle = load_bundle(ctx);
  if (!bundle) return std::unexpected(bundle.error());
  if (bundle_is_fresh(*bundle, ctx.now())) return bundle->access_token;

  const std::uint64_t finished_before = ctx.refreshes_finished();
  std::lock_guard token_lock(ctx.token_lock());
  // Someone may have refreshed (or signed out) while we waited for the lock.
  auto current = load_bundle(ctx);
  if (!current) return std::unexpected(current.error());
  if (bundle_is_fresh(*current, ctx.now())) return current->access_token;
  // A refresh of this same token failed while we waited: its outcome is ours too, so that a
  // queue of callers behind a failing identity server sends one request, not one each.
  if (ctx.refreshes_finished() != finished_before) {
    const RefreshOutcome& last = ctx.last_refresh();
    if (last.failure && last.stale_access_token == current->access_token)
      return std::unexpected(last.transient ? transient(*last.failure) : session(*last.failure));
  }
  auto result = refresh_locked(ctx, *current);
  RefreshOutcome outcome{current->access_token, std::nullopt, false};
  if (!result) {
    outcome.failure = result.error().message;
    outcome.transient = result.error().kind == TokenErrorKind::transient;
  }
  ctx.record_refresh(std::move(outcome));
  return result;
}

TokenResult current_access_token() { return current_access_token(auth_context()); }

std::string token_failure_message(const TokenError& error) {
  if (error.kind == TokenErrorKind::session) return error.message;
  log::warn(kLogTarget, "transient token failure (UI: сервер недоступен): {}", error.message);
  return "Сервер временно недоступен. Попробуйте ещё раз.";
}

}  // namespace virel::auth
