/*
 * Appends one checkpoint record, the running meeting's duration and whether a finish was asked
 * for, to the journal of the meeting that is current in the shared state.
 */
#include "meeting/checkpoint.hpp"

namespace virel::meeting {

Status checkpoint_meeting(RecoveryRegistry& registry, core::AppState& state, std::string_view caller_label,
                          std::uint32_t duration_sec, bool finish_requested) {
  if (caller_label != "main") return fail("overlay window only");
  auto meeting_id = state.with([](core::AppStateFields& f) { return f.current_meeting_id; });
  if (!meeting_id) return fail("active meeting unavailable");

  // A finish intent needs a journal that has already seen v2 capture; otherwise the call fails
  // here and nothing is appended.
  if (finish_requested) {
    auto journal = registry.open_session(*meeting_id);
    if (!journal) return fail("durable journal unavailable");
    bool seen = false;
    {
      std::lock_guard guard((*journal)->mutex);
      seen = (*journal)->journal.meeting_state.capture_v2_seen;
    }
    if (!seen) return fail("capture has not provided journaled transcript events");
  }

  auto journal = registry.open_session(*meeting_id);
  if (!journal) return fail(kCheckpointSaveFailed);
  Json record = Json::object();
  record["duration_sec"] = duration_sec;
  record["finish_requested"] = finish_requested;
  record["type"] = "checkpoint";
  // Held across the append, since other threads reach the same journal object through the
  // registry.
  std::lock_guard guard((*journal)->mutex);
  if (!append_recovery_record((*journal)->journal, record)) return fail(kCheckpointSaveFailed);
  return {};
}

}  // namespace virel::meeting
