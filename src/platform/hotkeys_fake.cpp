/*
 * An in-memory registrar that grabs no real keys: tests script failures, register ids and inject
 * events by hand. One mutex guards the key table, the scripted failures, the counters and the
 * listener. Events reach the listener only for ids currently in the table.
 */
#include "platform/hotkeys.hpp"

namespace virel::platform {

Status FakeHotKeys::register_hot_key(const HotKey& key) {
  std::lock_guard lock(mutex_);
  // Counted before any check, so failed attempts count too.
  ++register_calls_;
  // A scripted failure is used up here and wins over the checks below; a retry of the same id then
  // meets those checks.
  if (auto it = register_failures_.find(key.id); it != register_failures_.end()) {
    std::string error = it->second;
    register_failures_.erase(it);
    return fail(error);
  }
  if (elsewhere_.contains(key.text)) return fail(std::string(kHotKeyTakenPrefix) + key.text);
  if (keys_.contains(key.id)) return fail("hot key " + key.text + " is registered already");
  keys_[key.id] = key;
  return {};
}

Status FakeHotKeys::unregister_hot_key(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  ++unregister_calls_;
  // Unlike a registration failure this one stays until clear_failures, and the key remains
  // registered meanwhile.
  if (auto it = unregister_failures_.find(id); it != unregister_failures_.end()) return fail(it->second);
  if (keys_.erase(id) == 0) return fail("hot key " + std::to_string(id) + " is not registered");
  return {};
}

void FakeHotKeys::set_listener(HotKeyListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void FakeHotKeys::hold_elsewhere(const std::string& text) {
  std::lock_guard lock(mutex_);
  elsewhere_.insert(text);
}
void FakeHotKeys::release_elsewhere(const std::string& text) {
  std::lock_guard lock(mutex_);
  elsewhere_.erase(text);
}
void FakeHotKeys::fail_register(std::uint32_t id, std::string error) {
  std::lock_guard lock(mutex_);
  register_failures_[id] = std::move(error);
}
void FakeHotKeys::fail_unregister(std::uint32_t id, std::string error) {
  std::lock_guard lock(mutex_);
  unregister_failures_[id] = std::move(error);
}
// Also frees the accelerators held elsewhere; registered keys and call counts stay.
void FakeHotKeys::clear_failures() {
  std::lock_guard lock(mutex_);
  register_failures_.clear();
  unregister_failures_.clear();
  elsewhere_.clear();
}

void FakeHotKeys::inject(std::uint32_t id, HotKeyState state) {
  // The listener is copied under the lock and called after it is released, since a listener that
  // registers or unregisters a key would otherwise lock the non-recursive mutex twice.
  HotKeyListener listener;
  {
    std::lock_guard lock(mutex_);
    if (!keys_.contains(id)) return;
    listener = listener_;
  }
  if (listener) listener(id, state);
}

std::set<std::uint32_t> FakeHotKeys::registered() const {
  std::lock_guard lock(mutex_);
  std::set<std::uint32_t> ids;
  for (const auto& [id, key] : keys_) ids.insert(id);
  return ids;
}
std::size_t FakeHotKeys::register_calls() const {
  std::lock_guard lock(mutex_);
  return register_calls_;
}
std::size_t FakeHotKeys::unregister_calls() const {
  std::lock_guard lock(mutex_);
  return unregister_calls_;
}

}  // namespace virel::platform
