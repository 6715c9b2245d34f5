// The meeting lifecycle's services as the program provides them: the process-wide journal
// registry, the application's AppState, the signed-in session of the sign-in layer, the shared
// HTTP client on the configured backend origin, and events to every window of `app`.
#pragma once
#include <functional>

#include "meeting/lifecycle_services.hpp"
#include "meeting/meeting_finish.hpp"
#include "shell/app.hpp"

namespace virel::meeting {

// `tray_recording` switches the tray's recording state (the shell's; empty: nothing).
LifecycleServices program_lifecycle_services(shell::App& app, std::function<void(bool)> tray_recording = {});

// For the capture's deferred stop: starts the finish task of the program's meeting.
void spawn_meeting_finish_task(shell::App& app, FinishTaskInput input);

}  // namespace virel::meeting
