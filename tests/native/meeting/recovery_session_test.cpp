// The session owner of recovery journals, from the stored ID token or the cached identity.
#include <gtest/gtest.h>

#include "meeting/recovery_session.hpp"
#include "platform/credential_store.hpp"
#include "runtime/crypto.hpp"

namespace virel::meeting {
namespace {

// Builds an unsigned ID token and a fixed clock, then checks which user id session_owner_id
// returns for the session held in an in-memory credential store. Each test writes a token bundle
// through the context, or leaves the store empty, and asks for the owner. With an ID token the
// subject comes from its claims; without one it comes from the identity cache. Expiry times and
// cache ages are offsets from kNow, so results do not depend on the real time.
constexpr std::uint64_t kNow = 1'800'000'000;

std::string b64url(const std::string& text) { return crypto::base64url_encode(crypto::as_bytes(text)); }

// Joins header, claims and a dummy signature with dots, the three-part shape of a JWT. The issuer
// follows the given config, so a caller can make a token of a foreign realm.
std::string id_token(const auth::IdentityConfig& config, const std::string& sub, std::uint64_t exp) {
  nlohmann::json claims{{"iss", config.realm_url}, {"aud", std::string(auth::kClientId)},
                        {"azp", std::string(auth::kClientId)}, {"exp", exp}, {"sub", sub}};
  return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".sig";
}

struct SessionOwnerTest : ::testing::Test {
  // Declared before context, whose initializer reads it; members are initialised in declaration
  // order.
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  auth::AuthContext context{auth::AuthContext::Options{auth::IdentityConfig{"http://127.0.0.1:8787/realms/virel"},
                                                       store, [] { return kNow; }}};
};

TEST_F(SessionOwnerTest, NoStoredSessionIsNotAuthenticated) {
  auto owner = session_owner_id(context);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error(), "not authenticated");
  // A store that cannot be read must give a different error from an empty one, or a locked store
  // would look like a signed-out user.
  store->fail_reads(-1, "store locked");
  auto locked = session_owner_id(context);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error(), "not authenticated");
}

TEST_F(SessionOwnerTest, AnExpiredIdTokenStillNamesTheOwner) {
  ASSERT_TRUE(context.tokens().persist_token_bundle(
      auth::TokenBundle{"access", std::nullopt, kNow + 300, id_token(context.identity(), "user-7", kNow - 3600)}));
  auto owner = session_owner_id(context);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, "user-7");

  // Same subject and an expiry still an hour ahead, so the issuer is what gets this token refused.
  auth::IdentityConfig other{"http://127.0.0.1:9999/realms/other"};
  ASSERT_TRUE(context.tokens().persist_token_bundle(
      auth::TokenBundle{"access", std::nullopt, kNow + 300, id_token(other, "user-7", kNow + 3600)}));
  auto refused = session_owner_id(context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "id_token iss mismatch");
}

TEST_F(SessionOwnerTest, WithoutIdTokenOnlyTheIdentityOfTheSameAccessTokenCounts) {
  ASSERT_TRUE(context.tokens().persist_token_bundle(auth::TokenBundle{"access-2", std::nullopt, kNow + 300, std::nullopt}));
  auto unknown = session_owner_id(context);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "session identity unavailable");
  // The cached entry belongs to access-1 while the stored bundle holds access-2, so user-8 must
  // not be taken as the owner.
  context.identity_cache().replace(auth::IdentityEntry{auth::AuthUser{"user-8"}, "access-1", kNow - 5000});
  EXPECT_EQ(session_owner_id(context).error(), "session identity unavailable");
  context.identity_cache().replace(auth::IdentityEntry{auth::AuthUser{"user-8"}, "access-2", kNow - 5000});
  EXPECT_EQ(session_owner_id(context).value_or(""), "user-8");  // however old the entry is
}

}  // namespace
}  // namespace virel::meeting
