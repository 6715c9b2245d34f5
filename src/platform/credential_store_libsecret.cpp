// Secret Service back end. Entries carry two attributes, service and account, under our schema.
//
// A locked keyring must never read as "no entry": callers would take it for a signed-out user or,
// worse, create a new journal key over the one they cannot see, and every earlier journal of that
// owner would become unreadable. So lookups search locked items too (without unlocking them: no
// prompt) and report a locked match as an error; writes and deletions refuse a locked match or a
// locked target collection in the same way instead of prompting or claiming success.
#include <libsecret/secret.h>

#include "platform/credential_store.hpp"

namespace virel::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.lumavexion.virel-assistant.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

constexpr const char* kLocked = "the keyring is locked";

std::string failure(const char* what, GError* error) {
  std::string text = std::string("credential store: ") + what + " failed";
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

std::string failure(const char* what, const char* detail) {
  return std::string("credential store: ") + what + " failed: " + detail;
}

// Owning handles for the GLib objects used here.
struct ServiceRef {
  SecretService* service = nullptr;
  ~ServiceRef() {
    if (service) g_object_unref(service);
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() {
    if (items) g_list_free_full(items, g_object_unref);
  }
};

struct Attributes {
  GHashTable* table = nullptr;
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};

Result<SecretService*> connect(ServiceRef& ref, const char* what) {
  GError* error = nullptr;
  ref.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (ref.service == nullptr || error != nullptr) return fail(failure(what, error));
  return ref.service;
}

// Every item of ours with these attributes, locked ones included (never unlocked here).
Result<GList*> search(SecretService* service, const std::string& service_name, const std::string& account,
                      bool load_secrets, ItemList& out, const char* what) {
  Attributes attributes(service_name, account);
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* error = nullptr;
  out.items = secret_service_search_sync(service, schema(), attributes.table, static_cast<SecretSearchFlags>(flags),
                                         nullptr, &error);
  if (error != nullptr) return fail(failure(what, error));
  return out.items;
}

bool any_locked(GList* items) {
  for (GList* i = items; i != nullptr; i = i->next)
    if (secret_item_get_locked(SECRET_ITEM(i->data))) return true;
  return false;
}

class LibsecretCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    ServiceRef ref;
    auto connected = connect(ref, "read");
    if (!connected) return fail(connected.error());
    ItemList found;
    auto items = search(*connected, service, account, true, found, "read");
    if (!items) return fail(items.error());
    for (GList* i = *items; i != nullptr; i = i->next) {
      auto* item = SECRET_ITEM(i->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
      secret_value_unref(value);
      return std::optional<std::string>{std::move(secret)};
    }
    // Only locked matches: the entry exists but cannot be read now.
    if (any_locked(*items)) return fail(failure("read", kLocked));
    return std::optional<std::string>{};
  }

  Status write(const std::string& service, const std::string& account, const std::string& secret) override {
    ServiceRef ref;
    auto connected = connect(ref, "write");
    if (!connected) return fail(connected.error());
    ItemList found;
    auto items = search(*connected, service, account, false, found, "write");
    if (!items) return fail(items.error());
    if (any_locked(*items)) return fail(failure("write", kLocked));
    // Storing into a locked collection would ask for a password prompt (or fail obscurely).
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(*connected, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) return fail(failure("write", error));
    if (collection != nullptr) {
      const bool locked = secret_collection_get_locked(collection);
      g_object_unref(collection);
      if (locked) return fail(failure("write", kLocked));
    }
    std::string label = service + " / " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || error != nullptr) return fail(failure("write", error));
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    ServiceRef ref;
    auto connected = connect(ref, "delete");
    if (!connected) return fail(connected.error());
    ItemList found;
    auto items = search(*connected, service, account, false, found, "delete");
    if (!items) return fail(items.error());
    if (any_locked(*items)) return fail(failure("delete", kLocked));
    for (GList* i = *items; i != nullptr; i = i->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(i->data), nullptr, &error) || error != nullptr)
        return fail(failure("delete", error));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_libsecret_credential_store() { return std::make_shared<LibsecretCredentialStore>(); }

}  // namespace virel::platform
