// The credential store: secrets named by service and account. Reading a missing entry is not a
// failure (nullopt); a store that cannot be reached or is locked is (an error text).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/result.hpp"

namespace virel::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& account) = 0;
  virtual Status write(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Deleting a missing entry succeeds.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// Secret Service (libsecret) back end used by the program.
std::shared_ptr<CredentialStore> make_libsecret_credential_store();

// In-memory back end for tests, with failure injection.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override;
  Status write(const std::string& service, const std::string& account, const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;

  // Failure injection: the next operations of that kind fail with `text` (count < 0: always).
  void fail_reads(int count, std::string text = "credential store: injected read failure");
  void fail_writes(int count, std::string text = "credential store: injected write failure");
  void fail_removes(int count, std::string text = "credential store: injected delete failure");
  // Makes writes succeed for the next `count` calls, then fail (simulates a failure mid-sequence).
  void fail_writes_after(int successful_writes, std::string text = "credential store: injected write failure");

  std::map<std::pair<std::string, std::string>, std::string> snapshot() const;
  int write_count() const;

 private:
  struct Fault {
    int skip = 0;
    int count = 0;
    std::string text;
  };
  static std::optional<std::string> take(Fault& fault);
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  Fault read_fault_, write_fault_, remove_fault_;
  int writes_ = 0;
};

// The process-wide store: libsecret unless a test installed another one.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store);

}  // namespace virel::platform
