/*
 * In-memory credential store whose reads, writes and removals can be made to fail on demand, plus
 * the one process-wide store that callers share. An operation first asks take() whether its own
 * fault is due and touches the entries only when it is not. The fail_ methods arm those faults
 * under the same mutex.
 */
#include "platform/credential_store.hpp"

namespace virel::platform {

// Uses up one step of the fault and returns its text when this call must fail; the caller holds
// mutex_. With skip 2 and count -1, two calls pass and all later ones fail, since a negative count
// is not decremented.
std::optional<std::string> MemoryCredentialStore::take(Fault& fault) {
  if (fault.skip > 0) {
    --fault.skip;
    return std::nullopt;
  }
  if (fault.count == 0) return std::nullopt;
  if (fault.count > 0) --fault.count;
  return fault.text;
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto err = take(read_fault_)) return fail(*err);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::write(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (auto err = take(write_fault_)) return fail(*err);
  entries_[{service, account}] = secret;
  // An injected failure returns earlier, so only stored writes count, overwrites included.
  ++writes_;
  return {};
}

Status MemoryCredentialStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto err = take(remove_fault_)) return fail(*err);
  entries_.erase({service, account});
  return {};
}

void MemoryCredentialStore::fail_reads(int count, std::string text) {
  std::lock_guard lock(mutex_);
  read_fault_ = {0, count, std::move(text)};
}
void MemoryCredentialStore::fail_writes(int count, std::string text) {
  std::lock_guard lock(mutex_);
  write_fault_ = {0, count, std::move(text)};
}
void MemoryCredentialStore::fail_removes(int count, std::string text) {
  std::lock_guard lock(mutex_);
  remove_fault_ = {0, count, std::move(text)};
}
void MemoryCredentialStore::fail_writes_after(int successful_writes, std::string text) {
  std::lock_guard lock(mutex_);
  write_fault_ = {successful_writes, -1, std::move(text)};
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

int MemoryCredentialStore::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

namespace {
std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;
}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(g_store_mutex);
  // Built under the lock, so concurrent first callers share one instance.
  if (!g_store) g_store = make_libsecret_credential_store();
  return g_store;
}

void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

}  // namespace virel::platform
