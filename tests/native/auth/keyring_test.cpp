// The token bundle through the libsecret credential store against a private keyring (run under
// tests/native/platform/run_with_keyring.sh, which sets VIREL_KEYRING_READY), and an unreachable
// Secret Service read as a store failure, never as "signed out".
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/access_token.hpp"
#include "auth/token_bundle.hpp"

namespace virel::auth {
namespace {

// The test writes a large bundle, reads it back, overwrites it with a small one and removes it,
// each on the same credential store. The order matters, because the stale-part check needs the
// large bundle written first.
TEST(TokenBundleKeyring, RoundTripOverwriteAndRemove) {
  if (std::getenv("VIREL_KEYRING_READY") == nullptr) GTEST_SKIP() << "needs run_with_keyring.sh";
  auto store = platform::make_libsecret_credential_store();
  // The 2300 and 400 character tokens force the bundle to be split, and the Cyrillic refresh token
  // takes multi-byte text through it.
  TokenBundle big{std::string(2300, 'a'), std::string("рефреш-токен"), 1'900'000'000, std::string(400, 'i')};
  {
    TokenStore tokens(store);
    ASSERT_TRUE(tokens.persist_token_bundle(big));
  }
  // The kc-tokens entry holds the number of parts, here 3, not token data.
  EXPECT_EQ(store->read("virel-assistant", "kc-tokens")->value(), "3");
  {
    // A new TokenStore has no cached bundle, so this read must go to the keyring.
    TokenStore next_start(store);
    auto back = next_start.read_token_bundle();
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(*back);
    EXPECT_EQ(**back, big);
  }
  TokenBundle small{"at", std::nullopt, 5, std::nullopt};
  TokenStore tokens(store);
  ASSERT_TRUE(tokens.write_token_bundle(small));
  EXPECT_FALSE(store->read("virel-assistant", "kc-tokens-1")->has_value()) << "stale parts removed";
  {
    TokenStore next_start(store);
    EXPECT_EQ(**next_start.read_token_bundle(), small);
  }
  ASSERT_TRUE(tokens.delete_stored_session());
  TokenStore after(store);
  auto none = after.read_token_bundle();
  ASSERT_TRUE(none) << none.error();
  // The outer result reports a successful read, and the empty inner optional means nobody is
  // signed in.
  EXPECT_FALSE(*none);
}

TEST(TokenBundleNoBus, UnreachableStoreIsATransientFailure) {
  if (std::getenv("VIREL_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "needs a bus address that leads nowhere";
  AuthContext ctx({builtin_identity_config(), platform::make_libsecret_credential_store(), nullptr});
  auto token = current_access_token(ctx);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, TokenErrorKind::transient);
  EXPECT_TRUE(token.error().message.starts_with("чтение сессии: ")) << token.error().message;
}

}  // namespace
}  // namespace virel::auth
