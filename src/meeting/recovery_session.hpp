// The owner of the current session's recovery journals: the signed-in user's `sub`, taken from the
// stored tokens. The ID token names the owner even after it has expired (only issuer, audience and
// authorised party are checked); without an ID token, the cached identity counts only when it was
// obtained for the stored access token.
//
// Kept apart from the journal library so that the journal does not depend on the sign-in layer;
// the application wires it into the registry once at start-up:
//   meeting::recovery_registry().set_session_owner_source(
//       [] { return meeting::session_owner_id(auth::auth_context()); });
#pragma once
#include <string>

#include "auth/auth_context.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

// Errors: the token store's own text, "not authenticated", the ID-token decoder's text,
// "session identity unavailable".
Result<std::string> session_owner_id(auth::AuthContext& context);

}  // namespace virel::meeting
