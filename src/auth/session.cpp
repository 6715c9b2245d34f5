// The session command, userinfo and the removal of the stored session (see session.hpp).
#include "auth/session.hpp"

#include <exception>
#include <fmt/format.h>

#include "auth/access_token.hpp"
#include "auth/backend.hpp"
#include "auth/http_text.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace virel::auth {
namespace {

// Answers who is signed in with as little network traffic as it can, and removes the session once
// it proves unusable. auth_session reads the stored bundle and, if the identity cache or the
// stored ID token names a user, returns that user and leaves the token check to
// session_warmup_task. Otherwise it obtains an access token and falls back step by step to
// fetch_userinfo. The store, both caches and the token lock are shared through AuthContext, so
// clear_stored_session has a fixed order of steps.
constexpr std::string_view kLogTarget = "virel_assistant_lib::home_commands";

// A failed read, an empty store, a bundle without an ID token and a token that does not decode
// give the same nullopt; callers treat it as "no user known from here".
std::optional<AuthUser> user_from_stored_id_token(AuthContext& ctx) {
  auto read = ctx.tokens().read_token_bundle();
  if (!read || !*read || !(*read)->id_token) return std::nullopt;
  auto user = decode_id_token(*(*read)->id_token, false, ctx.identity(), ctx.now());
  if (!user) return std::nullopt;
  return std::move(*user);
}

// For places where the answer is already "signed out": neither an error nor an exception from the
// removal may replace that answer.
void clear_ignoring_result(AuthContext& ctx) {
  try {
    (void)clear_stored_session(ctx);
  } catch (...) {
  }
}

}  // namespace

UserinfoResult fetch_userinfo(AuthContext& ctx, const std::string& access_token) {
  const std::string url = ctx.identity().userinfo_endpoint();
  // Checked before the request is built, so the bearer token never goes to such a URL. rejected
  // stays false because a bad setting says nothing about the token.
  if (!is_trusted_identity_url(url))
    return std::unexpected(UserinfoError{"userinfo request: identity server URL is neither https nor loopback", false});
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  request.timeout = std::chrono::milliseconds(120000);
  request.body_limit = kIdentityBodyLimit;
  // An oversized body is cut rather than failing the request, so an error status can still be
  // reported with its text; a cut 2xx body is refused below.
  request.truncate_body = true;

  auto response = shared_http_client().send(request);
  if (!response) {
    const std::string& error = response.error();
    // The client's prefix tells a broken body from a failed request. It is 11 characters long and
    // is replaced, so "read body: reset" becomes "userinfo body: reset".
    if (error.starts_with("read body: "))
      return std::unexpected(UserinfoError{"userinfo body: " + error.substr(11), false});
    return std::unexpected(UserinfoError{"userinfo request: " + error, false});
  }
  if (!response->ok()) {
    bool rejected = response->status == 401 || response->status == 403;
    return std::unexpected(UserinfoError{
        fmt::format("userinfo {}: {}", status_with_reason(response->status),
                    quote_error_body(response->body, {access_token})),
        rejected});
  }
  if (response->truncated) return std::unexpected(UserinfoError{"userinfo body: " + identity_body_too_large(), false});
  std::string body = utf8_lossy(response->body);
  // The answer is 2xx and complete by now, so text that is no JSON or no user counts as a
  // rejection and lets auth_session end the session.
  auto parsed = json::parse_strict(body);
  if (!parsed) {
    std::string detail = parsed.error();
    if (detail.starts_with("parse JSON: ")) detail.erase(0, 12);
    return std::unexpected(UserinfoError{"userinfo parse: " + detail, true});
  }
  auto user = read_auth_user(*parsed);
  if (!user) return std::unexpected(UserinfoError{"userinfo parse: " + user.error(), true});
  return std::move(*user);
}

Status clear_stored_session(AuthContext& ctx) {
  // First, so that a refresh in flight drops its answer instead of installing it; then the token
  // lock, so that the removal never interleaves with a refresh or the storing of a sign-in.
  ctx.advance_session_generation();
  // Deferred, because sign-out may call this with the lock already held by its thread. The guard
  // then owns nothing, and its destructor leaves the caller's lock in place.
  std::unique_lock<TokenLock> token_lock(ctx.token_lock(), std::defer_lock);
  if (!ctx.token_lock().held_by_this_thread()) token_lock.lock();
  // Both caches are emptied before the store is touched, so they no longer name the old user even
  // if the deletion fails.
  ctx.tokens().empty_cache();
  ctx.identity_cache().clear();
  return ctx.tokens().delete_stored_session();
}

Result<std::optional<AuthUser>> auth_session(AuthContext& ctx, std::string_view caller_label) {
  using Answer = std::optional<AuthUser>;
  if (caller_label != "home") return fail("unauthorized: home window only");

  BundleRead stored;
  try {
    stored = ctx.tokens().read_token_bundle();
  } catch (const std::exception& e) {
    return fail(fmt::format("чтение сессии: задача прервана: {}", e.what()));
  }
  if (!stored) {
    // A locked keyring or a missing secret service is not "signed out": the session is still
    // there, only unreadable now. Say so (the store's own text carries no secret).
    log::emit_with(log::Level::warn, kLogTarget, {log::field("error", stored.error())},
                   "auth_session: credential store error — session not restored");
    return fail(stored.error());
  }
  if (!*stored) return Answer{};
  // Refers into `stored`, which must stay alive and unchanged while `bundle` is used.
  const TokenBundle& bundle = **stored;

  // What the program already knows: any cached identity, else the stored ID token's claims.
  std::optional<AuthUser> known;
  if (auto entry = ctx.identity_cache().get()) {
    known = entry->user;
  } else if (bundle.id_token) {
    if (auto user = decode_id_token(*bundle.id_token, false, ctx.identity(), ctx.now())) known = std::move(*user);
  }
  if (known) {
    // The task holds ctx by reference, so the context must outlive it. The answer does not wait
    // for it.
    ctx.spawn([&ctx] { session_warmup_task(ctx); });
    return known;
  }

  auto token = current_access_token(ctx);
  if (!token) {
    const TokenError& error = token.error();
    if (error.kind == TokenErrorKind::transient) {
      log::warn(kLogTarget, "auth_session: transient token failure ({}) — keeping session", error.message);
      // Looked up again because another thread may have filled the cache while the token was being
      // fetched.
      if (auto entry = ctx.identity_cache().get()) return Answer{entry->user};
      return user_from_stored_id_token(ctx);
    }
    log::info(kLogTarget, "auth_session: token invalid ({}) — signed out", error.message);
    clear_ignoring_result(ctx);
    return Answer{};
  }

  const std::uint64_t now = ctx.now();
  if (auto user = ctx.identity_cache().get_matching(*token, now, kIdentityCacheMaxAge)) return Answer{*user};

  // Reads the store anew: the bundle may have been replaced since the first read, and a newer ID
  // token saves the userinfo request.
  if (auto user = user_from_stored_id_token(ctx)) {
    // The identity is cached together with the token it was obtained under, so get_matching can
    // refuse it for a different token.
    ctx.identity_cache().replace({*user, *token, now});
    return user;
  }

  auto info = fetch_userinfo(ctx, *token);
  if (info) {
    ctx.identity_cache().replace({*info, *token, now});
    return Answer{std::move(*info)};
  }
  log::warn(kLogTarget, "auth_session: userinfo failed ({}) — token valid, keeping cached session", info.error().message);
  if (auto entry = ctx.identity_cache().get()) return Answer{entry->user};
  // Only a definite rejection ends the session; an unreachable or overloaded identity server
  // must not sign the user out.
  if (info.error().rejected) clear_ignoring_result(ctx);
  return Answer{};
}

Result<std::string> auth_session_json(AuthContext& ctx, std::string_view caller_label) {
  auto answer = auth_session(ctx, caller_label);
  if (!answer) return fail(answer.error());
  if (!*answer) return std::string("null");
  return auth_user_json(**answer);
}

Result<std::string> auth_session_json(std::string_view caller_label) {
  return auth_session_json(auth_context(), caller_label);
}

void session_warmup_task(AuthContext& ctx) {
  auto token = current_access_token(ctx);
  if (token) return;
  // Neither branch touches the session. A fatal failure is acted on by a later auth_session call
  // that finds no known user and asks for the token itself.
  if (token.error().kind == TokenErrorKind::transient) {
    log::warn(kLogTarget, "auth_session warm: transient ({}) — сессию держим", token.error().message);
  } else {
    log::info(kLogTarget, "auth_session warm: fatal ({})", token.error().message);
  }
}

}  // namespace virel::auth
