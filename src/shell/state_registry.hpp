// The shell's registry of managed state: one shared value per type, registered once (an earlier
// value of the same type is kept) and looked up by type from any thread.
#pragma once
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace virel::shell {

class StateRegistry {
 public:
  // False when a value of this type was registered before; the earlier one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or null before registration.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace virel::shell
