// The session command of the home window (`auth_session`: who is signed in?), the identity
// server's userinfo request and the removal of the stored session.
//
// `auth_session` answers from what the program already holds (the identity cache, then the
// stored ID token's claims) and goes to the network only when neither names a user. A transient
// token failure keeps the session. The stored session is removed only when it is definitely
// unusable: the refresh was refused, or userinfo rejected the token (401/403) or answered 2xx
// with something that is not a user. Network failures, 408, 429 and 5xx never sign the user out.
//
// All calls block: the dispatcher runs them on a blocking thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "auth/identity.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

// A cached identity is reused for the same access token up to this age (seconds).
inline constexpr std::uint64_t kIdentityCacheMaxAge = 599;

struct UserinfoError {
  std::string message;
  // The server definitely refused the token (401, 403) or its 2xx answer is not a user.
  bool rejected = false;
};

using UserinfoResult = std::expected<AuthUser, UserinfoError>;

// GET <realm>/protocol/openid-connect/userinfo with the bearer token. Errors: "userinfo request:
// …", "userinfo body: …", "userinfo <status> <reason>: <body, capped>", "userinfo parse: …".
UserinfoResult fetch_userinfo(AuthContext& ctx, const std::string& access_token);

// Empties the token cache and the identity cache, then deletes the stored token entries, under
// the token lock (taken here unless this thread already holds it, as sign-out does). A refresh in
// flight when it is called finishes without installing its answer.
// Error: "выход из сессии не завершён: …".
Status clear_stored_session(AuthContext& ctx);

// The command body. `caller_label` is the label of the window that issued the command. Gives the
// signed-in user, nothing (signed out; the front end receives null) or an error text.
Result<std::optional<AuthUser>> auth_session(AuthContext& ctx, std::string_view caller_label);

// The command's JSON answer: "null" or auth_user_json of the user.
Result<std::string> auth_session_json(AuthContext& ctx, std::string_view caller_label);
// The same for the process-wide session state.
Result<std::string> auth_session_json(std::string_view caller_label);

// Detached after a cached answer: makes sure the access token is fresh and only logs failures.
void session_warmup_task(AuthContext& ctx);

}  // namespace virel::auth
