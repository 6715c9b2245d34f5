// The activation guard: while it is held on the event-loop thread, the window back end refuses
// focus, present and activation of the program's own windows and maps them without taking the
// focus (focus-on-map off, _NET_WM_USER_TIME 0), so a window can appear or move while the user
// keeps working in another application. Guards nest: an inner one reuses the outer one.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace virel::platform {

inline constexpr const char* kGuardLogTarget = "virel_assistant_lib::window_visibility::inactive";

// True while a guard is held on the calling thread.
bool activation_guard_active();

// Runs `action` inside the guard. Installing fails with "could not preserve external focus: …"
// (then the action does not run).
Status with_activation_guard(const std::function<Status()>& action);

#ifdef VIREL_TEST_HOOKS
// Makes the next guard installations fail with `error` until cleared (test builds only).
void set_activation_guard_fault(std::optional<std::string> error);
#endif

}  // namespace virel::platform
