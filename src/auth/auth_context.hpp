// The session state of the program in one place: the identity server's configuration, the clock,
// the token store (credential store + token cache), the identity records and the token lock.
// The program uses the process-wide instance auth_context(); tests build their own with a memory
// credential store, a stand-in identity server and a settable clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth/background.hpp"
#include "auth/identity.hpp"
#include "auth/identity_config.hpp"
#include "auth/token_bundle.hpp"
#include "platform/credential_store.hpp"
#include "runtime/http_client.hpp"

namespace virel::auth {

using UnixClock = std::function<std::uint64_t()>;

// The token lock: a mutex that knows which thread holds it, so that removing the stored session
// can take it when called alone and go on without it when its caller (sign-out) already holds it.
// Usable with std::lock_guard and std::unique_lock.
class TokenLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  bool held_by_this_thread() const;

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// What the last finished refresh came to, for the callers that waited behind it.
struct RefreshOutcome {
  std::string stale_access_token;      // the token it set out to replace
  std::optional<std::string> failure;  // set when it failed: the message
  bool transient = false;              // the failure's kind
};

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
  // Callers run on blocking threads, so a plain (owner-aware) mutex serves.
  TokenLock& token_lock() { return token_lock_; }

  // Changes whenever the stored session is removed. A refresh notes it before its request and
  // installs its answer only if it is unchanged, so a sign-out during a refresh stays signed out.
  std::uint64_t session_generation() const { return session_generation_.load(); }
  void advance_session_generation() { session_generation_.fetch_add(1); }

  // Counts finished refreshes; read without the lock by a caller about to wait for it.
  std::uint64_t refreshes_finished() const { return refreshes_finished_.load(); }
  // Under the token lock only.
  const RefreshOutcome& last_refresh() const { return last_refresh_; }
  void record_refresh(RefreshOutcome outcome) {
    last_refresh_ = std::move(outcome);
    refreshes_finished_.fetch_add(1);
  }

  // Exit: ends a refresh in flight at once and refuses new ones, so that quitting never waits on
  // a slow identity server. Never undone.
  void cancel_for_exit() {
    exiting_ = true;
    exit_cancel_->cancel();
  }
  bool exiting() const { return exiting_.load(); }
  // The cancel token that identity server requests carry.
  std::shared_ptr<http::CancelToken> exit_cancel() const { return exit_cancel_; }

  // Detached background work (the session warm-up).
  void spawn(std::function<void()> job) { tasks_.spawn(std::move(job)); }
  // Waits for background work and token writes started so far.
  void wait_background();

 private:
  IdentityConfig identity_;
  UnixClock clock_;
  TokenLock token_lock_;
  std::atomic<std::uint64_t> session_generation_{0};
  std::atomic<std::uint64_t> refreshes_finished_{0};
  RefreshOutcome last_refresh_;  // guarded by token_lock_
  std::atomic<bool> exiting_{false};
  std::shared_ptr<http::CancelToken> exit_cancel_ = std::make_shared<http::CancelToken>();
  TokenStore tokens_;
  IdentityCache identity_cache_;
  SessionTransitions transitions_;
  ReauthProofSlot reauth_proof_;
  BackgroundTasks tasks_;  // declared last: destroyed (joined) first
};

// The process-wide session state (built on first use, never destroyed).
AuthContext& auth_context();

// Exit path: cancels a refresh in flight, then waits for pending token writes and retries a
// failed one once, all before `deadline`; false when a write was still going then. The session
// warm-up and other background work are not waited for.
bool flush_session_state(AuthContext& ctx, std::chrono::steady_clock::time_point deadline);

}  // namespace virel::auth
