// Sign-out (see signout.hpp).
#include "auth/signout.hpp"


#include <fmt/format.h>

#include "auth/backend.hpp"
#include "auth/http_text.hpp"
#include "auth/identity_config.hpp"
#include "auth/session.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"

namespace virel::auth {
namespace {

// Ends the signed-in session in a fixed order: the caller is checked, the ports quiet the overlay
// and the meeting, and then, under one hold of the token lock, the refresh token is read, sent off
// for revocation and the stored session removed. Trouble with the overlay, the read or the
// revocation is only logged, so the removal's status is what an accepted caller gets back.
constexpr std::string_view kLogTarget = "virel_assistant_lib::auth";

void warn(std::string message) { log::write(log::Level::warn, kLogTarget, std::move(message)); }

void revoke(AuthContext& ctx, const std::string& refresh_token, std::chrono::milliseconds limit) {
  const std::string url = ctx.identity().logout_endpoint();
  // Checked before the request is built, so the refresh token is not sent to a URL that fails the
  // test.
  if (!is_trusted_identity_url(url)) {
    warn("keycloak_logout: server revoke failed: identity server URL is neither https nor loopback");
    return;
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_encode({{"client_id", std::string(kClientId)}, {"refresh_token", refresh_token}});
  request.timeout = limit;
  // Connecting may not outlast the whole request: with a limit of 3000 ms a longer default connect
  // timeout shrinks to 3000 ms, while a shorter one stays.
  request.connect_timeout = std::min<std::chrono::milliseconds>(limit, request.connect_timeout);
  auto response = shared_http_client().send(request);
  if (!response) {
    if (http::is_timeout_error(response.error()))
      warn("keycloak_logout: server revoke timed out");
    else
      warn("keycloak_logout: server revoke failed: " + response.error());
    return;
  }
  if (response->ok())
    log::write(log::Level::info, kLogTarget, "keycloak_logout: server session revoked");
  else
    warn(fmt::format("keycloak_logout: server revoke rejected: {}", response->status));
}

}  // namespace

Status keycloak_logout(AuthContext& ctx, const SignOutPorts& ports, std::string_view caller_label) {
  // Refused before begin(), so a rejected caller changes nothing and owes no end().
  if (caller_label != "home") return fail("unauthorized: home window only");
  ctx.transitions().begin();
  ctx.reauth_proof().clear();
  // Ports may be left unset; calling an empty std::function would throw, hence the test before
  // each.
  if (ports.stop_overlay_motion) ports.stop_overlay_motion();
  if (ports.drain_meeting) ports.drain_meeting();
  if (ports.hide_overlay) {
    if (auto hidden = ports.hide_overlay(); !hidden) warn("keycloak_logout: overlay hide failed: " + hidden.error());
  }

  Status result;
  {
    // Held through the revoke request too, so a larger ports.revoke_limit can keep other users of
    // this lock waiting longer.
    std::lock_guard token_guard(ctx.token_lock());
    // This command already runs on a blocking thread: the read and the removal run here, inside
    // the token lock this thread holds (the removal sees that and does not take it again).
    BundleRead stored = ctx.tokens().read_token_bundle();
    if (!stored) {
      warn("keycloak_logout: keychain read failed, skip server revoke: " + stored.error());
    } else if (*stored && (*stored)->refresh_token) {
      // Must precede the removal below, which discards the token this request needs.
      revoke(ctx, *(*stored)->refresh_token, ports.revoke_limit);
    }

    // Runs whatever the read or the revocation gave, so an unreachable server cannot keep the
    // session stored.
    Status cleared = clear_stored_session(ctx);
    if (cleared)
      log::write(log::Level::info, kLogTarget, "keycloak_logout: tokens cleared");
    result = cleared;
  }
  ctx.transitions().end();
  return result;
}

}  // namespace virel::auth
