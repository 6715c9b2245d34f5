// Sign-out (`keycloak_logout`): brings the meeting machinery to rest (through the ports the
// application fills in), revokes the refresh token at the identity server (best effort, 3 s) and
// removes the stored session. Only the removal can fail the command.
//
// Calls block: the dispatcher runs them on a blocking thread.
#pragma once
#include <chrono>
#include <functional>
#include <string_view>

#include "auth/auth_context.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

inline constexpr std::chrono::milliseconds kRevokeLimit{3000};

struct SignOutPorts {
  std::function<void()> stop_overlay_motion;
  // Stops a running capture or current meeting and resets the per-meeting state; returns when
  // nothing runs any more.
  std::function<void()> drain_meeting;
  // Hides the overlay through the window-surface worker and waits for the reply.
  std::function<Status()> hide_overlay;
  std::chrono::milliseconds revoke_limit = kRevokeLimit;
};

Status keycloak_logout(AuthContext& ctx, const SignOutPorts& ports, std::string_view caller_label);

}  // namespace virel::auth
