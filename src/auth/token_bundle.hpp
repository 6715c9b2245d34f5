// The signed-in session's tokens (`TokenBundle`), their JSON form, and where they live: in the
// credential store under service "virel-assistant" (entry "kc-tokens" holds the part count,
// entries "kc-tokens-<i>" the JSON text in parts of at most 1000 characters, at most 64 parts)
// and, inside the process, in the token cache that `TokenStore` owns.
//
// The count entry is the commit mark of a write: it reads "0" while parts are being replaced
// and is set to the real count last, so a reader sees the complete old bundle, no bundle, or the
// complete new bundle, never a mixture and never a shorter prefix of a bundle.
//
// Locks, in the only order in which they nest: the token lock of the access-token code, then the
// credential-store lock of this class, then the token-cache lock. The cache lock is only held to
// copy or replace the bundle, never across a credential-store call.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/background.hpp"
#include "platform/credential_store.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

inline constexpr std::string_view kTokenService = "virel-assistant";
inline constexpr std::string_view kTokenCountEntry = "kc-tokens";
inline constexpr std::size_t kTokenPartChars = 1000;
inline constexpr std::size_t kTokenMaxParts = 64;

struct TokenBundle {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::optional<std::string> id_token;

  bool operator==(const TokenBundle&) const = default;
};

// Compact JSON, members in the order access_token, refresh_token, expires_at, id_token; absent
// optionals as null. Fails ("сериализация токенов: …") only for text that is not valid UTF-8.
Result<std::string> serialize_token_bundle(const TokenBundle& bundle);

// Reads the JSON form back: access_token (string) and expires_at (non-negative integer) are
// required, the two optionals may be null or absent, other members are ignored, a member given
// twice is an error.
Result<TokenBundle> parse_token_bundle(std::string_view text);

// The JSON text cut into parts of kTokenPartChars characters (Unicode scalar values); an empty
// text is one empty part.
std::vector<std::string> split_token_parts(std::string_view text);

// "kc-tokens-<i>".
std::string token_part_entry(std::size_t index);

// A read of the stored bundle: a bundle, nothing (no session), or an error (store unreadable).
using BundleRead = Result<std::optional<TokenBundle>>;

class TokenStore {
 public:
  // `store` null: the process-wide credential store, looked up at each use.
  explicit TokenStore(std::shared_ptr<platform::CredentialStore> store = nullptr);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;
  ~TokenStore();

  // The cached bundle, else the stored one (which then fills the cache). Unusable stored state
  // (bad count, missing part, unparsable JSON) reads as nothing; store failures are errors.
  BundleRead read_token_bundle();

  // Writes `bundle` into the credential store (count "0", parts, count, stale parts removed);
  // does not touch the cache.
  Status write_token_bundle(const TokenBundle& bundle);

  // Sign-in: writes the bundle under the credential-store lock and, only when that succeeded,
  // makes it the cached bundle.
  Status persist_token_bundle(const TokenBundle& bundle);

  // Writes whatever the cache holds (nothing when it is empty). Failures are counted and logged;
  // a failure leaves a retry pending (see retry_failed_write()).
  void persist_cache_snapshot();

  // Runs persist_cache_snapshot on a background thread and returns at once.
  void schedule_persist();

  // When an earlier background write failed: schedules another one. Called on every use of the
  // access token, so a store that comes back gets the session again.
  void retry_failed_write();

  // Exit path: waits for background writes and, when the last one failed, tries once more here.
  void flush();
  // The same within a deadline (the last try runs in the background too); false when a write
  // was still going at the deadline.
  bool flush_until(std::chrono::steady_clock::time_point deadline);

  // Waits for background writes started so far (tests and flush()).
  void wait_background_writes();

  // Token cache access (the token-cache lock is held only inside these calls).
  std::optional<TokenBundle> cached() const;
  void replace_cache(TokenBundle bundle);
  void empty_cache();

  // Store part of the session removal: under the credential-store lock, deletes the parts from 0
  // until one does not exist, then the count entry. Failures are collected:
  // "выход из сессии не завершён: часть 1: …; счётчик: …".
  Status delete_stored_session();

  int consecutive_write_failures() const { return write_failures_.load(); }
  bool write_retry_pending() const { return retry_pending_.load(); }

 private:
  std::shared_ptr<platform::CredentialStore> store() const;
  BundleRead read_from_store();

  std::shared_ptr<platform::CredentialStore> store_;
  mutable std::mutex cache_mutex_;  // lock_token_cache
  std::optional<TokenBundle> cache_;
  std::mutex credential_store_mutex_;  // credential_store_lock
  std::atomic<int> write_failures_{0};
  std::atomic<bool> retry_pending_{false};
  std::atomic<bool> write_scheduled_{false};
  BackgroundTasks writers_;
};

}  // namespace virel::auth
