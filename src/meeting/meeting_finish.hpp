// Ending a meeting: the background finish task a deferred capture stop hands the meeting to, the
// overlay's finish and clear commands, and the hand-off that finishes every waiting journal before
// the next meeting starts.
#pragma once
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "meeting/lifecycle_services.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

inline constexpr const char* kPersistenceFailedText = "Не удалось сохранить последние реплики. Встреча не завершена.";
inline constexpr std::chrono::milliseconds kFinishWindow{1200};
inline constexpr std::chrono::milliseconds kClearRequestTimeout{6000};
inline constexpr std::uint32_t kClearDurationCap = 86'400;
inline constexpr std::chrono::milliseconds kHandoffPoll{50};
inline constexpr std::chrono::seconds kHandoffDrainLimit{35};

// What a deferred capture stop hands to the finish task.
struct FinishTaskInput {
  std::string meeting_id;
  std::vector<std::shared_future<Status>> persistence_waits;
  std::uint64_t capture_generation = 0;
  bool earlier_failure = false;
};

// The task body: waits for the signals, publishes the outcome, releases the meeting from the
// finishing set, then the fast finish or the full recovery. Blocks; reports nothing.
void meeting_finish_task(const LifecycleServices& svc, FinishTaskInput input);
// Runs the task on the blocking pool and returns at once.
void spawn_meeting_finish_task(LifecycleServices svc, FinishTaskInput input);

// The fast finish alone (one POST …/recovery without transcript), with the finalisation lock held
// inside; any error leads the caller to the full recovery.
Status fast_finish_meeting(const LifecycleServices& svc, const std::string& meeting_id);

// Under the AppState lock: ends the finish command's run and, on success, closes the meeting.
void end_meeting_finish(core::AppStateFields& f, const std::string& meeting_id, bool succeeded);

// The finish command. Any window may call it. Null, or an error text.
Status finish_current_meeting(const LifecycleServices& svc, std::optional<std::uint32_t> duration_sec,
                              bool open_detail);

// The clear command (overlay only): the answer's duration_sec.
Result<std::uint32_t> clear_current_meeting(const LifecycleServices& svc, std::string_view caller_label,
                                            std::uint32_t duration_sec);

// Finishes every journal of the signed-in owner waiting to be finished, one after the other.
Status wait_recovery_handoff(const LifecycleServices& svc);

}  // namespace virel::meeting
