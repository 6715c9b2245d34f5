// The session state of the program in one place: the identity server's configuration, the clock,
// the token store (credential store + token cache), the identity records and the token lock.
// The program uses the process-wide instance auth_context(); tests build their own with a memory
// credential store, a stand-in identity server and a settable clock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "auth/background.hpp"
#include "auth/identity.hpp"
#include "auth/identity_config.hpp"
#include "auth/token_bundle.hpp"
#include "platform/credential_store.hpp"

namespace virel::auth {

using UnixClock = std::function<std::uint64_t()>;

// Current time in whole seconds since the Unix epoch (0 before 1970).
std::uint64_t unix_time_secs();

class AuthContext {
 public:
  struct Options {
    IdentityConfig identity = builtin_identity_config();
    std::shared_ptr<platform::CredentialStore> store;  // null: the process-wide credential store
    UnixClock clock;                                   // null: unix_time_secs
  };

  AuthContext();
  explicit AuthContext(Options options);
  AuthContext(const AuthContext&) = delete;
  AuthContext& operator=(const AuthContext&) = delete;
  ~AuthContext();

  std::uint64_t now() const { return clock_(); }
  const IdentityConfig& identity() const { return identity_; }

  TokenStore& tokens() { return tokens_; }
  IdentityCache& identity_cache() { return identity_cache_; }
  SessionTransitions& transitions() { return transitions_; }
  ReauthProofSlot& reauth_proof() { return reauth_proof_; }

  // token_lock: held across a refresh, the storing of a new session by sign-in, and sign-out.
  // Callers of these Parts run on blocking threads, so a plain mutex serves.
  std::mutex& token_lock() { return token_lock_; }

  // Detached background work (the session warm-up).
  void spawn(std::function<void()> job) { tasks_.spawn(std::move(job)); }
  // Waits for background work and token writes started so far.
  void wait_background();

 private:
  IdentityConfig identity_;
  UnixClock clock_;
  std::mutex token_lock_;
  TokenStore tokens_;
  IdentityCache identity_cache_;
  SessionTransitions transitions_;
  ReauthProofSlot reauth_proof_;
  BackgroundTasks tasks_;  // declared last: destroyed (joined) first
};

// The process-wide session state (built on first use, never destroyed).
AuthContext& auth_context();

// Exit path: waits for pending token writes and retries a failed one once.
void flush_session_state(AuthContext& ctx);

}  // namespace virel::auth
