// The repair task that runs for the life of the process: every 15 s it reopens journals whose
// writes failed and hands the signed-in owner's left-over journals to the finalisation. Also the
// purge of an owner's local meeting data after the service deleted the account.
#pragma once
#include <chrono>
#include <string>

#include "meeting/lifecycle_services.hpp"

namespace virel::meeting {

inline constexpr std::chrono::seconds kRepairInterval{15};

// One cycle: the registry pass under the finalisation lock, then the directory pass.
void run_recovery_repair_pass(const LifecycleServices& svc);

// Forever: wait 15 s (on the services' clock), then a pass. Blocks its thread.
[[noreturn]] void repair_recovery_journals(LifecycleServices svc);
// Starts it on its own thread.
void spawn_recovery_repair_task(LifecycleServices svc);

// Removes every local trace of the owner's meetings (folder, registry entries, journal key); the
// owner stays purged for the rest of the process run.
Status purge_local_meeting_data(const LifecycleServices& svc, const std::string& owner);

}  // namespace virel::meeting
