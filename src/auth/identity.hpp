// Who is signed in. `AuthUser` comes from the claims of the ID token stored with the tokens, or
// from the identity server's userinfo answer. The ID token is only ever taken from the token
// bundle, which is filled only from replies of the token or desktop-exchange endpoints (reached
// over verified TLS or loopback); its signature is therefore not checked here, only its issuer,
// audience and authorised party (and, right after sign-in, its expiry).
//
// Also here: the process-wide records that keep session changes from crossing other work: the
// identity cache, the session-transition record and the re-authentication proof. Each has its
// own short lock, held only for a few reads and writes.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/identity_config.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

struct AuthUser {
  std::string sub;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> preferred_username;
  std::optional<std::string> picture;

  bool operator==(const AuthUser&) const = default;
};

// Reads a claims object (ID token payload or userinfo answer): `sub` must be a string; the other
// five may be absent or null, otherwise `email_verified` a boolean and the rest strings; other
// members are ignored. A wrong type fails the whole record.
Result<AuthUser> read_auth_user(const nlohmann::json& claims);

// Compact JSON with all six keys in the order sub, name, email, email_verified,
// preferred_username, picture; absent values as null.
std::string auth_user_json(const AuthUser& user);
nlohmann::ordered_json auth_user_value(const AuthUser& user);

// Decodes the ID token's payload and checks iss (the realm URL), aud and azp (the client id);
// with `check_expiry`, also that exp lies after `now_secs`. Errors: "id_token: не JWT-формат",
// "id_token base64: …", "id_token JSON: …", "id_token iss mismatch", "id_token aud mismatch",
// "id_token azp mismatch", "id_token expired", "id_token claims incomplete".
Result<AuthUser> decode_id_token(std::string_view token, bool check_expiry, const IdentityConfig& config,
                                 std::uint64_t now_secs);

// The identity last obtained, valid only for the access token it was obtained with.
struct IdentityEntry {
  AuthUser user;
  std::string access_token;
  std::uint64_t obtained_at = 0;  // Unix seconds
};

class IdentityCache {
 public:
  std::optional<IdentityEntry> get() const;
  // The cached user when the entry belongs to `access_token` and is at most `max_age` seconds
  // old (an obtained-at time in the future counts as age 0).
  std::optional<AuthUser> get_matching(std::string_view access_token, std::uint64_t now, std::uint64_t max_age) const;
  void replace(IdentityEntry entry);
  void clear();

 private:
  mutable std::mutex mutex_;  // lock_identity_cache
  std::optional<IdentityEntry> entry_;
};

struct SessionTransitionState {
  std::uint64_t generation = 0;
  std::uint32_t in_progress = 0;
};

// Sign-ins and sign-outs bracket their session changes with begin()/end(); readers compare
// generations to notice that the session changed under them.
class SessionTransitions {
 public:
  void begin();
  void end();
  SessionTransitionState snapshot() const;

 private:
  mutable std::mutex mutex_;  // lock_session_transition
  SessionTransitionState state_;
};

// Proof of a fresh re-authentication, consumed by the account-deletion request.
struct ReauthProof {
  std::string id_token;
  std::uint64_t stored_at = 0;  // Unix seconds
};

inline constexpr std::uint64_t kReauthProofMaxAge = 300;

class ReauthProofSlot {
 public:
  void store(ReauthProof proof);
  void clear();
  std::optional<ReauthProof> peek() const;
  // Takes the proof out (the slot is empty afterwards) and accepts it only when it was stored at
  // most 300 s before `now`; otherwise "fresh reauthentication required".
  Result<ReauthProof> take_fresh(std::uint64_t now);

 private:
  mutable std::mutex mutex_;  // lock_auth_change
  std::optional<ReauthProof> proof_;
};

}  // namespace virel::auth
