// The libsecret credential store against a real Secret Service. The keyring cases run under
// run_with_keyring.sh (a private D-Bus session with an unlocked gnome-keyring), which sets
// VIREL_KEYRING_READY; the no-bus case runs with a bus address that leads nowhere.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "runtime/crypto.hpp"

using namespace virel::platform;
using virel::Status;
using virel::fail;

namespace {

// Runs the libsecret credential store against the session's Secret Service and checks that a
// missing entry is kept apart from a locked keyring and an unreachable bus. A missing entry reads
// as a success with an empty optional; the other two are errors. Environment variables decide
// which tests run, and the rest are skipped. The locked-keyring test writes through the store,
// then locks and unlocks the same collection directly through DefaultCollection. The keyring
// outlives a test, so each test that stores entries removes them at the end.
TEST(LibsecretKeyring, StoreReadOverwriteDeleteOfALargeSecret) {
  if (std::getenv("VIREL_KEYRING_READY") == nullptr) GTEST_SKIP() << "needs run_with_keyring.sh";
  auto store = make_libsecret_credential_store();
  const std::string service = "virel-assistant-test", account = "kc-tokens-1";

  // Holds only while no earlier run has left this account behind, which the removal at the end
  // takes care of.
  auto before = store->read(service, account);
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->has_value()) << "a missing entry is not found, not an error";

  // 64 KiB of printable text with non-ASCII characters.
  auto random = virel::crypto::random_bytes(48 * 1024);
  ASSERT_TRUE(random);
  std::string big = "ключ:" + virel::crypto::base64_encode(*random);
  // 48 KiB of random bytes become exactly 65536 base64 characters, and the prefix adds 9 bytes in
  // UTF-8. The resize therefore cuts 65545 bytes to 65536, and the fill character is not needed.
  big.resize(64 * 1024, 'x');
  ASSERT_TRUE(store->write(service, account, big));
  auto read = store->read(service, account);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  // The first star opens the result, the second the optional inside it.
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

// The default collection of the private keyring, as a libsecret object and its D-Bus path.
struct DefaultCollection {
  // Both pointers are owned references, and null when the call that fetches them failed, so the
  // destructor checks each one.
  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;
  DefaultCollection() {
    // No error pointer is passed, so a failure shows only as null; the test asserts on collection
    // before using it.
    service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if (service)
      collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                    nullptr, nullptr);
  }
  ~DefaultCollection() {
    if (collection) g_object_unref(collection);
    if (service) g_object_unref(service);
  }
  // Needs a non-null collection. The proxy owns the returned text, which is copied into the
  // string.
  std::string path() const { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)); }

  bool lock() {
    GList* objects = g_list_append(nullptr, collection);
    // Returns how many objects were locked. One was passed, so anything but 1 means it did not
    // work.
    gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
    // Frees the list nodes only; the collection still belongs to this object.
    g_list_free(objects);
    return locked == 1;
  }
  // gnome-keyring unlocks without a prompt only through its own interface, with the password in a
  // plain transfer session of this connection.
  bool unlock(const std::string& password) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Asks for a session without encryption. The "plain" algorithm takes an empty string as input,
    // and the reply holds an output value and the session's object path. The call takes over the
    // floating parameters, so they are not released here.
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    bool ok = false;
    if (opened) {
      const gchar* session = nullptr;
      GVariant* output = nullptr;
      // "&o" lends a pointer into opened, so opened must live until the unlock call is done.
      // output is a reference of its own and is released separately.
      g_variant_get(opened, "(v&o)", &output, &session);
      GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
      GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1);
      // The four parts are the session path, the algorithm's parameters (empty for "plain"), the
      // password bytes and the content type. "@" takes over the ready-made arrays, so they need no
      // unref.
      GVariant* secret = g_variant_new("(o@ay@ays)", session, empty, value, "text/plain");
      GError* error = nullptr;
      GVariant* done = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
          g_variant_new("(o@(oayays))", path().c_str(), secret), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      ok = done != nullptr;
      if (error) {
        // Records the D-Bus message as a test failure and carries on, so the references below are
        // still released.
        ADD_FAILURE() << error->message;
        g_error_free(error);
      }
      if (done) g_variant_unref(done);
      g_variant_unref(output);
      g_variant_unref(opened);
    }
    // The session bus connection is shared within the process; this gives back only the reference
    // taken above.
    g_object_unref(bus);
    return ok;
  }
};

TEST(LibsecretLockedKeyring, LockedIsAnErrorNeverAMissingEntryAndNothingIsChanged) {
  if (std::getenv("VIREL_KEYRING_READY") == nullptr) GTEST_SKIP() << "needs run_with_keyring.sh";
  auto store = make_libsecret_credential_store();
  const std::string service = "virel-assistant-test";
  // Has to be stored before the lock, since a locked keyring refuses new entries.
  ASSERT_TRUE(store->write(service, "journal-key", "the-only-key"));
  DefaultCollection keyring;
  ASSERT_NE(keyring.collection, nullptr);
  ASSERT_TRUE(keyring.lock());
  // If the keyring were still open, the cases below would really overwrite and delete the entry.
  ASSERT_TRUE(secret_collection_get_locked(keyring.collection));

  struct Case {
    const char* name;
    // One common signature lets read, write and remove share the loop; the read case turns its
    // result into a Status.
    std::function<Status()> call;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"read of a locked entry",
       [&]() -> Status {
         auto read = store->read(service, "journal-key");
         if (!read) return fail(read.error());
         // Both kinds of successful read become errors with their own text, so a mismatch tells
         // whether the secret was read or reported as missing. The second would be the costly
         // mistake: a caller might then create a new key over the old one.
         return read->has_value() ? fail("read the locked secret") : fail("reported as missing");
       },
       "credential store: read failed: the keyring is locked"},
      {"overwrite of a locked entry", [&] { return store->write(service, "journal-key", "a-new-key"); },
       "credential store: write failed: the keyring is locked"},
      {"new entry in a locked keyring", [&] { return store->write(service, "another", "x"); },
       "credential store: write failed: the keyring is locked"},
      {"delete of a locked entry", [&] { return store->remove(service, "journal-key"); },
       "credential store: delete failed: the keyring is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = c.call();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }
  // Nothing stored under this name, locked or not: honestly missing.
  auto missing = store->read(service, "never-stored");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // Unlocked again, the entry is there as it was: nothing overwrote or deleted it.
  ASSERT_TRUE(keyring.unlock("virel-test-keyring"));
  auto after = store->read(service, "journal-key");
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ(**after, "the-only-key");
  // The write refused above must not turn up after the unlock.
  EXPECT_FALSE(store->read(service, "another")->has_value());
  ASSERT_TRUE(store->remove(service, "journal-key"));
  EXPECT_FALSE(store->read(service, "journal-key")->has_value());
}

TEST(LibsecretNoBus, UnreachableServiceIsAnErrorNotAMissingEntry) {
  if (std::getenv("VIREL_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "needs a bus address that leads nowhere";
  auto store = make_libsecret_credential_store();
  auto read = store->read("virel-assistant-test", "kc-tokens");
  ASSERT_FALSE(read) << "read must fail, not report a missing entry";
  // Only the start is compared, as the rest depends on what the bus reports.
  EXPECT_TRUE(read.error().starts_with("credential store: read failed")) << read.error();
  auto write = store->write("virel-assistant-test", "kc-tokens", "x");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("credential store: write failed")) << write.error();
  // Removing a missing entry succeeds, so this failure shows that an unreachable service is not
  // taken for an empty one.
  EXPECT_FALSE(store->remove("virel-assistant-test", "kc-tokens"));
}

}  // namespace
