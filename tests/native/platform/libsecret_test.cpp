// The libsecret credential store against a real Secret Service. The keyring cases run under
// run_with_keyring.sh (a private D-Bus session with an unlocked gnome-keyring), which sets
// VIREL_KEYRING_READY; the no-bus case runs with a bus address that leads nowhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.hpp"
#include "runtime/crypto.hpp"

using namespace virel::platform;

namespace {

TEST(LibsecretKeyring, StoreReadOverwriteDeleteOfALargeSecret) {
  if (std::getenv("VIREL_KEYRING_READY") == nullptr) GTEST_SKIP() << "needs run_with_keyring.sh";
  auto store = make_libsecret_credential_store();
  const std::string service = "virel-assistant-test", account = "kc-tokens-1";

  auto before = store->read(service, account);
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->has_value()) << "a missing entry is not found, not an error";

  // 64 KiB of printable text with non-ASCII characters.
  auto random = virel::crypto::random_bytes(48 * 1024);
  ASSERT_TRUE(random);
  std::string big = "ключ:" + virel::crypto::base64_encode(*random);
  big.resize(64 * 1024, 'x');
  ASSERT_TRUE(store->write(service, account, big));
  auto read = store->read(service, account);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, big);

  ASSERT_TRUE(store->write(service, account, "replaced"));
  EXPECT_EQ(store->read(service, account)->value(), "replaced");
  // Another account of the same service is a separate entry.
  EXPECT_FALSE(store->read(service, "kc-tokens-2")->has_value());

  ASSERT_TRUE(store->remove(service, account));
  auto after = store->read(service, account);
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(after->has_value());
  EXPECT_TRUE(store->remove(service, account)) << "deleting a missing entry succeeds";
}

TEST(LibsecretNoBus, UnreachableServiceIsAnErrorNotAMissingEntry) {
  if (std::getenv("VIREL_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "needs a bus address that leads nowhere";
  auto store = make_libsecret_credential_store();
  auto read = store->read("virel-assistant-test", "kc-tokens");
  ASSERT_FALSE(read) << "read must fail, not report a missing entry";
  EXPECT_TRUE(read.error().starts_with("credential store: read failed")) << read.error();
  auto write = store->write("virel-assistant-test", "kc-tokens", "x");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("credential store: write failed")) << write.error();
  EXPECT_FALSE(store->remove("virel-assistant-test", "kc-tokens"));
}

}  // namespace
