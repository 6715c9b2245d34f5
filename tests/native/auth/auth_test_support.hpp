// Test helpers for the session code: a credential store that records the order of its calls and
// fails chosen calls, a log capture, a settable clock and an ID-token builder.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "runtime/crypto.hpp"
#include "runtime/log_stack.hpp"

namespace virel::auth::testing {

// Delegates to a MemoryCredentialStore; records "write <account>=<text>", "remove <account>" and
// "read <account>"; fails the operations named in fail_on ("write kc-tokens-1", "remove kc-tokens-1",
// "read kc-tokens") every time.
class RecordingStore final : public platform::CredentialStore {
 public:
  std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();

  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    if (auto f = note("read " + account)) return fail(*f);
    return memory->read(service, account);
  }
  Status write(const std::string& service, const std::string& account, const std::string& secret) override {
    if (auto f = note("write " + account, "=" + secret)) return fail(*f);
    return memory->write(service, account, secret);
  }
  Status remove(const std::string& service, const std::string& account) override {
    if (auto f = note("remove " + account)) return fail(*f);
    return memory->remove(service, account);
  }

  void fail_on(std::string op) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(op));
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failing_.clear();
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  // Operations other than reads.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (auto& op : ops())
      if (!op.starts_with("read ")) out.push_back(op);
    return out;
  }
  void clear_ops() {
    std::lock_guard lock(mutex_);
    ops_.clear();
  }
  std::optional<std::string> entry(const std::string& account) const {
    auto snap = memory->snapshot();
    auto it = snap.find({"virel-assistant", account});
    if (it == snap.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::optional<std::string> note(std::string op, std::string detail = "") {
    std::lock_guard lock(mutex_);
    bool failing = failing_.count(op) > 0;
    ops_.push_back(op + detail);
    if (failing) return "store says no (" + op + ")";
    return std::nullopt;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> ops_;
  std::set<std::string> failing_;
};

// Captures log records while alive, into a shared buffer a late writer can still reach safely.
class LogCapture {
 public:
  LogCapture() {
    log::StackOptions options;
    options.filter = *log::Filter::parse("trace");
    options.layers.push_back([buffer = buffer_](const log::Record& r) {
      std::lock_guard lock(buffer->mutex);
      buffer->lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                              std::string(r.message));
    });
    log::replace_stack_for_tests(std::move(options));
  }
  ~LogCapture() { log::reset_stack_for_tests(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->lines;
  }
  bool contains(const std::string& fragment) const {
    for (auto& l : lines())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  struct Buffer {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Buffer> buffer_ = std::make_shared<Buffer>();
};

struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000);
  std::function<std::uint64_t()> fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
};

inline std::string b64url(const std::string& text) { return crypto::base64url_encode(
    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); }

// "<header>.<payload>.sig" with the payload's JSON as given.
inline std::string make_id_token(const nlohmann::json& claims) {
  return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".sig";
}

inline nlohmann::json good_claims(const std::string& realm, const std::string& sub = "user-1") {
  return {{"iss", realm}, {"aud", "virel-assistant-desktop"}, {"azp", "virel-assistant-desktop"},
          {"exp", 1'900'000'000}, {"sub", sub}};
}

}  // namespace virel::auth::testing
