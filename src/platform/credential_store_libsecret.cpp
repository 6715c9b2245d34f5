// Secret Service back end. Entries carry two attributes, service and account, under our schema.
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

std::string take_error(GError* error, const char* what) {
  std::string text = std::string("credential store: ") + what + " failed";
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

class LibsecretCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error, "read"));
    if (secret == nullptr) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(value)};
  }

  Status write(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    std::string label = service + " / " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || error != nullptr) return fail(take_error(error, "write"));
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error, "delete"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_libsecret_credential_store() { return std::make_shared<LibsecretCredentialStore>(); }

}  // namespace virel::platform
