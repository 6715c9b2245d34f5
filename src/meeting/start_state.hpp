// The meeting start state inside AppState: no meeting (idle), a pending start known only by its
// generation, or a current meeting bound to the overlay and the capture. These functions are the
// only transitions; each takes the AppState lock for a read or a swap and wakes the waiters on the
// meeting-change notifier only after releasing it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.hpp"

namespace virel::meeting {

inline constexpr std::uint64_t kDefaultCapSeconds = 10'800;  // three hours
inline constexpr std::uint8_t kMicChannel = 1;
inline constexpr std::uint8_t kLoopbackChannel = 2;

// The counter plus one with wrap-around, never 0; stored in the counter and as the pending start.
// Call under the lock.
std::uint64_t hand_out_start_generation(core::AppStateFields& f);

// Drops the pending start when it is `generation` (none: nothing); wakes the bind waiters.
// True when something was dropped.
bool cancel_pending_start(core::AppState& state, std::optional<std::uint64_t> generation);

// Binds the pending start `generation` to the meeting id. False (nothing changed) when that
// generation is not pending.
bool bind_pending_start(core::AppState& state, std::uint64_t generation, const std::string& meeting_id);

// After a failed start: clears the current meeting and the pending autostart when the meeting is
// still the failed one. Call under the lock.
void clear_failed_start(core::AppStateFields& f, const std::string& meeting_id);

enum class Readiness { ready, not_yet, give_up };

// Whether the capture of `meeting_id` runs with both channels started, taking in audio and
// connected to speech-to-text, and no channel reconnecting. Call under the lock.
Readiness capture_readiness(const core::AppStateFields& f, const std::string& meeting_id);

// "running", "capture_transition" or the running capture's handle: a capture exists or changes.
bool capture_active(const core::AppStateFields& f);

}  // namespace virel::meeting
