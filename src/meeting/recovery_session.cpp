// The session owner for recovery journals (see recovery_session.hpp).
#include "meeting/recovery_session.hpp"

namespace virel::meeting {

Result<std::string> session_owner_id(auth::AuthContext& context) {
  auto bundle = context.tokens().read_token_bundle();
  if (!bundle) return fail(bundle.error());
  if (!bundle->has_value()) return fail("not authenticated");
  // A present ID token settles the outcome: if it fails to decode, its error is returned and the
  // identity cache below is not tried, so a cached user cannot stand in for a bad ID token.
  if ((*bundle)->id_token) {
    auto user = auth::decode_id_token(*(*bundle)->id_token, false, context.identity(), context.now());
    if (!user) return fail(user.error());
    return user->sub;
  }
  auto cached = context.identity_cache().get();
  if (cached && cached->access_token == (*bundle)->access_token) return cached->user.sub;
  return fail("session identity unavailable");
}

}  // namespace virel::meeting
