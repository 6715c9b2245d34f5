// ID-token claims, AuthUser and the identity records (see identity.hpp).
#include "auth/identity.hpp"

#include <fmt/format.h>

#include "runtime/crypto.hpp"
#include "runtime/json.hpp"

namespace virel::auth {
namespace {

// Keeps nested error texts from naming the same step twice, as in "id_token base64: base64: …".
// Text without the prefix passes unchanged.
std::string strip_prefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

Result<AuthUser> read_auth_user(const nlohmann::json& claims) {
  if (!claims.is_object()) return fail("claims are not an object");
  AuthUser user;
  auto sub = claims.find("sub");
  if (sub == claims.end()) return fail("missing field `sub`");
  if (!sub->is_string()) return fail("invalid type for `sub`: expected a string");
  user.sub = sub->get<std::string>();
  // Absent and null both leave `out` empty and succeed; only a present value of another type is an
  // error, which the callers below pass on at once.
  auto text = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = claims.find(key);
    if (it == claims.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto s = text("name", user.name); !s) return fail(s.error());
  if (auto s = text("email", user.email); !s) return fail(s.error());
  if (auto s = text("preferred_username", user.preferred_username); !s) return fail(s.error());
  if (auto s = text("picture", user.picture); !s) return fail(s.error());
  if (auto it = claims.find("email_verified"); it != claims.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("invalid type for `email_verified`: expected a boolean");
    user.email_verified = it->get<bool>();
  }
  return user;
}

nlohmann::ordered_json auth_user_value(const AuthUser& user) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  // The ordered variant keeps insertion order, so the assignments below fix the key order; plain
  // nlohmann::json would sort the keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sub"] = user.sub;
  j["name"] = opt(user.name);
  j["email"] = opt(user.email);
  j["email_verified"] = opt(user.email_verified);
  j["preferred_username"] = opt(user.preferred_username);
  j["picture"] = opt(user.picture);
  return j;
}

std::string auth_user_json(const AuthUser& user) {
  // Texts come from our own JSON reader and are valid UTF-8; replace rather than throw if not.
  return auth_user_value(user).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<AuthUser> decode_id_token(std::string_view token, bool check_expiry, const IdentityConfig& config,
                                 std::uint64_t now_secs) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return fail("id_token: не JWT-формат");
  std::string_view payload = token.substr(first + 1);
  // The payload is what lies between the first two dots: "h.p.s" gives "p". Without a second dot,
  // everything after the first one is taken.
  if (std::size_t second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);

  auto bytes = crypto::base64url_decode(payload);
  if (!bytes) return fail("id_token base64: " + strip_prefix(bytes.error(), "base64: "));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto claims = json::parse(text);
  if (!claims) return fail("id_token JSON: " + strip_prefix(claims.error(), "parse JSON: "));
  const auto& j = *claims;

  // False for a payload that is not an object, a missing claim or one that is not a string, so
  // each of these reads as a mismatch.
  auto string_equals = [&](const char* key, std::string_view expected) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  // This check comes first and fails for anything but an object, so the direct lookups below work
  // on an object. The comparison is exact: an issuer that differs only by a trailing slash is
  // refused.
  if (!string_equals("iss", config.realm_url)) return fail("id_token iss mismatch");

  bool audience_ok = false;
  if (auto aud = j.find("aud"); aud != j.end()) {
    if (aud->is_string()) {
      audience_ok = aud->get_ref<const std::string&>() == kClientId;
    } else if (aud->is_array()) {
      // One matching entry is enough; other audiences and entries that are not strings are passed
      // over.
      for (const auto& item : *aud)
        if (item.is_string() && item.get_ref<const std::string&>() == kClientId) audience_ok = true;
    }
  }
  if (!audience_ok) return fail("id_token aud mismatch");
  if (!string_equals("azp", kClientId)) return fail("id_token azp mismatch");

  // A missing, fractional or textual exp leaves `valid` false and counts as expired. The
  // comparison is strict: exp 1000 is already expired when now_secs is 1000.
  if (check_expiry) {
    auto exp = j.find("exp");
    bool valid = false;
    if (exp != j.end()) {
      // Tested first because is_number_integer() is true for unsigned values as well, and those
      // above the int64 range would not survive the signed read.
      if (exp->is_number_unsigned()) {
        valid = exp->get<std::uint64_t>() > now_secs;
      } else if (exp->is_number_integer()) {
        auto v = exp->get<std::int64_t>();
        // The sign is checked before the cast, since -1 would turn into the largest 64-bit value
        // and look far in the future.
        valid = v >= 0 && static_cast<std::uint64_t>(v) > now_secs;
      }
    }
    if (!valid) return fail("id_token expired");
  }

  auto user = read_auth_user(j);
  // The detailed reason from read_auth_user is replaced by one fixed text.
  if (!user) return fail("id_token claims incomplete");
  return user;
}

// Returns a copy, so the caller can go on using it after the lock is released and the entry
// replaced.
std::optional<IdentityEntry> IdentityCache::get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

std::optional<AuthUser> IdentityCache::get_matching(std::string_view access_token, std::uint64_t now,
                                                    std::uint64_t max_age) const {
  // Token, age and user are read under one lock, so a concurrent replace() cannot pair one entry's
  // token with another's user.
  std::lock_guard lock(mutex_);
  if (!entry_ || entry_->access_token != access_token) return std::nullopt;
  // The unsigned difference would wrap to a huge age if the clock stepped back: now 100 and
  // obtained_at 105 give 0 here.
  std::uint64_t age = now > entry_->obtained_at ? now - entry_->obtained_at : 0;
  if (age > max_age) return std::nullopt;
  return entry_->user;
}

void IdentityCache::replace(IdentityEntry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

void IdentityCache::clear() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

void SessionTransitions::begin() {
  std::lock_guard lock(mutex_);
  // The generation moves at both begin() and end(): from 0 it goes to 1 and then 2, so a snapshot
  // taken during a change also differs from one taken after it. in_progress is a count because
  // changes may overlap.
  ++state_.generation;
  ++state_.in_progress;
}

void SessionTransitions::end() {
  std::lock_guard lock(mutex_);
  // An end() without a begin() must not wrap the unsigned count, which would make a change look
  // permanently in progress.
  if (state_.in_progress > 0) --state_.in_progress;
  ++state_.generation;
}

SessionTransitionState SessionTransitions::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ReauthProofSlot::store(ReauthProof proof) {
  std::lock_guard lock(mutex_);
  proof_ = std::move(proof);
}

void ReauthProofSlot::clear() {
  std::lock_guard lock(mutex_);
  proof_.reset();
}

// Leaves the proof in the slot and does not check its age; only take_fresh() does both.
std::optional<ReauthProof> ReauthProofSlot::peek() const {
  std::lock_guard lock(mutex_);
  return proof_;
}

Result<ReauthProof> ReauthProofSlot::take_fresh(std::uint64_t now) {
  std::optional<ReauthProof> proof;
  {
    std::lock_guard lock(mutex_);
    // Emptying the slot under the lock means that of two simultaneous callers only one gets the
    // proof. It is used up even when the age check below refuses it.
    proof.swap(proof_);
  }
  if (!proof) return fail("fresh reauthentication required");
  std::uint64_t age = now > proof->stored_at ? now - proof->stored_at : 0;
  // A proof stored at 1000 is accepted up to 1300 and refused from 1301.
  if (age > kReauthProofMaxAge) return fail("fresh reauthentication required");
  return std::move(*proof);
}

}  // namespace virel::auth
