// Test builds only: the control-socket ops that reach AppState.
//   {"op":"set_meeting_facts", ...}  sets the meeting facts a test needs; every key is optional
//     (absent: unchanged, null: cleared):
//       "current_meeting_id": UUID text | null    the meeting the capture belongs to
//       "pending_start": unsigned | null          a pending start's generation
//       "meeting_finishing": bool, "meeting_finished": bool
//       "capture_running": bool                   the status flags running, mic_ok, loopback_ok
//     answers the facts as they are afterwards; waiters on the meeting change are woken.
#pragma once
#ifdef VIREL_TEST_HOOKS
#include "shell/app.hpp"

namespace virel::core {
class AppState;
}

namespace virel::app {

using Json = shell::Json;

void register_app_test_ops();

// The op's work on a given state (also used by unit tests).
Json set_meeting_facts(core::AppState& state, const Json& request);

}  // namespace virel::app
#endif
