// Token bundle JSON, its parts in the credential store, the token cache and background writes
// (see token_bundle.hpp for the layout and the lock order).
#include "auth/token_bundle.hpp"

#include <charconv>
#include <fmt/format.h>

#include "auth/http_text.hpp"
#include "runtime/env.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace virel::auth {
namespace {

// Turns a token bundle into JSON text, cuts it into parts and keeps those in the credential store,
// with a copy in memory for quick reads. Reads try the cache first and fill it from the store on a
// miss. Writes come either directly, store first and cache second, or in the background, where a
// queued task saves whatever the cache holds at that moment. Store reads, both persist paths and
// the removal share one mutex; the atomics carry the queued and retry state between threads.
constexpr std::string_view kLogTarget = "virel_assistant_lib::home_commands";

// The count entry's text as a part count: trimmed, an optional "+", decimal digits, at most 64.
std::optional<std::size_t> parse_part_count(std::string_view raw) {
  std::string text = env::trim(raw);
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so it is dropped here: "+3" gives 3, while "+"
  // alone is left empty and rejected.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The characters are known to be digits by now, so this catches numbers too large for
  // std::size_t.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Bounds the read loop in read_from_store: "64" passes, "65" makes the stored state count as no
  // session. Zero is allowed, as it marks an unfinished write.
  if (value > kTokenMaxParts) return std::nullopt;
  return value;
}

const std::string& service_name() {
  static const std::string name(kTokenService);
  return name;
}
const std::string& count_entry() {
  static const std::string name(kTokenCountEntry);
  return name;
}

}  // namespace

Result<std::string> serialize_token_bundle(const TokenBundle& bundle) {
  // dump() throws on text that is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    json::OrderedJson j = json::OrderedJson::object();
    j["access_token"] = bundle.access_token;
    j["refresh_token"] = bundle.refresh_token ? json::OrderedJson(*bundle.refresh_token) : json::OrderedJson(nullptr);
    j["expires_at"] = bundle.expires_at;
    j["id_token"] = bundle.id_token ? json::OrderedJson(*bundle.id_token) : json::OrderedJson(nullptr);
    return j.dump();
  } catch (const std::exception& e) {
    return fail(fmt::format("сериализация токенов: {}", e.what()));
  }
}

Result<TokenBundle> parse_token_bundle(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return fail("token bundle: not an object");
  TokenBundle bundle;
  auto access = j.find("access_token");
  if (access == j.end() || !access->is_string()) return fail("token bundle: missing access_token");
  bundle.access_token = access->get<std::string>();
  auto expires = j.find("expires_at");
  if (expires == j.end()) return fail("token bundle: missing expires_at");
  // The parser stores non-negative integers as unsigned; the signed branch below covers a signed
  // value that is still not negative. Fractions such as 1.5 and negatives fail.
  if (expires->is_number_unsigned()) {
    bundle.expires_at = expires->get<std::uint64_t>();
  } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
    bundle.expires_at = static_cast<std::uint64_t>(expires->get<std::int64_t>());
  } else {
    return fail("token bundle: expires_at is not a non-negative integer");
  }
  // Absent and null both leave `out` unset; an empty string still counts as a value.
  auto optional_text = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(fmt::format("token bundle: {} is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto s = optional_text("refresh_token", bundle.refresh_token); !s) return fail(s.error());
  if (auto s = optional_text("id_token", bundle.id_token); !s) return fail(s.error());
  return bundle;
}

std::vector<std::string> split_token_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string part;
    push_chars_limited(part, text.substr(i), kTokenPartChars);
    // The limit counts characters but the offset counts bytes: 1000 two-byte characters advance it
    // by 2000, so the next part starts on a character boundary.
    i += part.size();
    parts.push_back(std::move(part));
  }
  if (parts.empty()) parts.emplace_back();
  return parts;
}

std::string token_part_entry(std::size_t index) { return fmt::format("{}-{}", kTokenCountEntry, index); }

TokenStore::TokenStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

// Queued tasks capture `this`, so they must finish before the members go away.
TokenStore::~TokenStore() { writers_.wait_idle(); }

std::shared_ptr<platform::CredentialStore> TokenStore::store() const {
  return store_ ? store_ : platform::credential_store();
}

std::optional<TokenBundle> TokenStore::cached() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

void TokenStore::replace_cache(TokenBundle bundle) {
  std::lock_guard lock(cache_mutex_);
  cache_ = std::move(bundle);
}

void TokenStore::empty_cache() {
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

BundleRead TokenStore::read_token_bundle() {
  if (auto hit = cached()) return hit;
  // Reading the store takes the credential-store lock so that a read never interleaves with a
  // write or a removal of this process (which could otherwise join parts of two different
  // bundles). The cache is filled while the lock is still held, so a removal that follows finds
  // and empties it.
  std::lock_guard store_lock(credential_store_mutex_);
  // Another thread may have filled the cache while this one waited for the lock; looking again
  // saves a second pass over the store.
  if (auto hit = cached()) return hit;
  return read_from_store();
}

// The caller must hold credential_store_mutex_. Errors are kept for a store that cannot be read;
// entries that are missing or unusable give an empty optional.
BundleRead TokenStore::read_from_store() {
  auto s = store();
  if (!s) return fail("хранилище ключей: credential store unavailable");
  auto count_text = s->read(service_name(), count_entry());
  if (!count_text) return fail(fmt::format("чтение сессии: {}", count_text.error()));
  if (!*count_text) return std::optional<TokenBundle>{};
  auto count = parse_part_count(**count_text);
  if (!count) return std::optional<TokenBundle>{};
  std::string joined;
  // With a count of "0" the loop does not run, the joined text stays empty, parsing fails and the
  // result is no session.
  for (std::size_t i = 0; i < *count; ++i) {
    auto part = s->read(service_name(), token_part_entry(i));
    if (!part) return fail(fmt::format("чтение сессии (часть {}): {}", i, part.error()));
    if (!*part) return std::optional<TokenBundle>{};
    joined += **part;
  }
  auto bundle = parse_token_bundle(joined);
  if (!bundle) return std::optional<TokenBundle>{};
  replace_cache(*bundle);
  return std::optional<TokenBundle>{std::move(*bundle)};
}

// Takes no lock itself: both persist methods call it with credential_store_mutex_ held, and any
// other caller needs the same exclusion.
Status TokenStore::write_token_bundle(const TokenBundle& bundle) {
  auto text = serialize_token_bundle(bundle);
  if (!text) return fail(text.error());
  auto parts = split_token_parts(*text);
  // Tested before the store is touched, so an oversized bundle leaves the earlier one readable.
  if (parts.size() > kTokenMaxParts)
    return fail(fmt::format("токен слишком большой: {} частей > лимит {}", parts.size(), kTokenMaxParts));
  auto s = store();
  if (!s) return fail("хранилище ключей: credential store unavailable");
  if (auto r = s->write(service_name(), count_entry(), "0"); !r)
    return fail(fmt::format("не удалось сохранить вход: {}", r.error()));
  // A text of 2500 one-byte characters makes parts 0, 1 and 2. If writing part 1 fails, the count
  // still reads "0", so the new part 0 is not joined with old ones.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto r = s->write(service_name(), token_part_entry(i), parts[i]); !r)
      return fail(fmt::format("не удалось сохранить вход (часть {}): {}", i, r.error()));
  }
  if (auto r = s->write(service_name(), count_entry(), std::to_string(parts.size())); !r)
    return fail(fmt::format("не удалось сохранить вход: {}", r.error()));
  // Stale parts of a longer earlier bundle: never read (they lie at or above the count), removed
  // as a courtesy. The store's delete succeeds for missing entries, so look before deleting.
  for (std::size_t i = parts.size(); i < kTokenMaxParts; ++i) {
    auto existing = s->read(service_name(), token_part_entry(i));
    // Going from five parts to three removes 3 and 4 and stops at 5. A failed read also ends the
    // cleanup without failing the write, which is already committed.
    if (!existing || !*existing) break;
    (void)s->remove(service_name(), token_part_entry(i));
  }
  return {};
}

Status TokenStore::persist_token_bundle(const TokenBundle& bundle) {
  std::lock_guard store_lock(credential_store_mutex_);
  auto written = write_token_bundle(bundle);
  // On failure the cache keeps its previous bundle, and the retry state stays as it was.
  if (!written) return written;
  replace_cache(bundle);
  write_failures_ = 0;
  retry_pending_ = false;
  return {};
}

void TokenStore::persist_cache_snapshot() {
  std::lock_guard store_lock(credential_store_mutex_);
  // Cleared before the cache is copied: a bundle cached after the copy can then queue its own
  // write. Clearing it later could drop that request.
  write_scheduled_ = false;
  auto snapshot = cached();
  // After a sign-out the cache is empty, so a write queued earlier stores nothing and does not
  // bring the session back.
  if (!snapshot) {
    retry_pending_ = false;
    return;
  }
  auto written = write_token_bundle(*snapshot);
  if (written) {
    write_failures_ = 0;
    retry_pending_ = false;
    return;
  }
  int n = ++write_failures_;
  retry_pending_ = true;
  // The first two failures in a row are warnings; from the third on they are errors. Any
  // successful write resets the count.
  if (n <= 2) {
    log::warn(kLogTarget, "persist_cache_snapshot: запись keychain не удалась: {}", written.error());
  } else {
    log::error(kLogTarget, "persist_cache_snapshot: {} записей keychain подряд не удались, сессия не переживёт перезапуск: {}",
               n, written.error());
  }
}

void TokenStore::schedule_persist() {
  // One queued write is enough: it copies the cache when it runs, so it stores the newest bundle.
  if (write_scheduled_.exchange(true)) return;
  writers_.spawn([this] { persist_cache_snapshot(); });
}

void TokenStore::retry_failed_write() {
  // Taking the flag with exchange lets one caller schedule the retry; persist_cache_snapshot sets
  // it again if that attempt fails too.
  if (retry_pending_.exchange(false)) schedule_persist();
}

void TokenStore::wait_background_writes() { writers_.wait_idle(); }

bool TokenStore::flush_until(std::chrono::steady_clock::time_point deadline) {
  if (!writers_.wait_idle_until(deadline)) return false;
  if (!retry_pending_.exchange(false)) return true;
  schedule_persist();
  // True means that no write is still running, not that the retry succeeded; write_retry_pending()
  // tells that.
  return writers_.wait_idle_until(deadline);
}

void TokenStore::flush() {
  writers_.wait_idle();
  // Runs on the calling thread, so the final attempt has ended when flush() returns.
  if (retry_pending_.load()) persist_cache_snapshot();
}

Status TokenStore::delete_stored_session() {
  std::lock_guard store_lock(credential_store_mutex_);
  // A read that filled the cache between the caller emptying it and this lock would otherwise
  // bring the removed session back in memory.
  empty_cache();
  // Drops a retry left by an earlier failed write, since there is no longer a bundle to save.
  retry_pending_ = false;
  auto s = store();
  if (!s) return fail("хранилище ключей: credential store unavailable");
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < kTokenMaxParts; ++i) {
    // The store's delete succeeds for a missing entry, so existence is looked up first.
    auto existing = s->read(service_name(), token_part_entry(i));
    // Only a confirmed missing entry ends the loop; when the lookup itself fails, removal is still
    // tried. With three stored parts, 0 to 2 are removed and the loop stops at 3.
    if (existing && !*existing) break;
    if (auto r = s->remove(service_name(), token_part_entry(i)); !r)
      failures.push_back(fmt::format("часть {}: {}", i, r.error()));
  }
  // Attempted even when parts could not be removed, because without the count entry a read finds
  // no session.
  if (auto r = s->remove(service_name(), count_entry()); !r) failures.push_back(fmt::format("счётчик: {}", r.error()));
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return fail("выход из сессии не завершён: " + joined);
}

}  // namespace virel::auth
