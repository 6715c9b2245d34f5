// The overlay's periodic checkpoint of the running meeting: its duration every few seconds and,
// once, the durable intent to finish it.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/app_state.hpp"
#include "meeting/recovery_registry.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

inline constexpr const char* kCheckpointSaveFailed = "Не удалось сохранить встречу на компьютере. Проверьте свободное место.";

// Appends a checkpoint to the current meeting's journal. Errors: "overlay window only",
// "active meeting unavailable", "durable journal unavailable", "capture has not provided
// journaled transcript events" and the user text above (its cause is dropped on purpose).
Status checkpoint_meeting(RecoveryRegistry& registry, core::AppState& state, std::string_view caller_label,
                          std::uint32_t duration_sec, bool finish_requested);

}  // namespace virel::meeting
