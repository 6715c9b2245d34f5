/*
 * Runs an action with a per-thread flag raised, so that code called from it can ask on the same
 * thread whether it is inside.
 */
#include "platform/activation_guard.hpp"

#include <mutex>

namespace virel::platform {

namespace {
thread_local bool guarded = false;
#ifdef VIREL_TEST_HOOKS
std::mutex fault_mutex;
std::optional<std::string> fault;
#endif
}  // namespace

bool activation_guard_active() { return guarded; }

Status with_activation_guard(const std::function<Status()>& action) {
  // A nested call skips Scope, so only the outermost one lowers the flag again.
  if (guarded) return action();
#ifdef VIREL_TEST_HOOKS
  {
    std::lock_guard lock(fault_mutex);
    if (fault) return fail("could not preserve external focus: " + *fault);
  }
#endif
  struct Scope {
    Scope() { guarded = true; }
    // Also runs when the action throws.
    ~Scope() { guarded = false; }
  } scope;
  return action();
}

#ifdef VIREL_TEST_HOOKS
void set_activation_guard_fault(std::optional<std::string> error) {
  std::lock_guard lock(fault_mutex);
  fault = std::move(error);
}
#endif

}  // namespace virel::platform
