// The meeting state a recovery journal replays to, and the one rule that applies a journal record to
// it. The same rule runs when a journal file is read back and before every append, so the state in
// memory always equals the replay of what is (or is about to be) on disk, and a record the rule
// refuses is never written.
//
// Records are JSON objects of three types:
//   "checkpoint" {duration_sec, finish_requested[, capture_v2_seen]}  flags only turn on, duration only grows
//   "reset"      {clear_revision}                                     start over (the duration is kept)
//   "frame"      {stream_id, channel, clear_revision, tokens}         transcript tokens of one stream
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace virel::meeting {

using Json = nlohmann::json;

// Four hours: no record can make a meeting longer than this.
inline constexpr std::uint32_t kMaxRecoveryDurationSec = 14'400;

struct RecoveryMeetingState {
  // The service's content-clear revision the journalled content belongs to (an RFC 3339 text).
  std::optional<std::string> clear_revision;
  // Final transcript tokens by event_id (byte order of the key), each with "channel" set.
  std::map<std::string, Json> events;
  // Per stream id, the latest frame's draft tokens (without event_id), in frame order.
  std::map<std::string, std::vector<Json>> streams;
  std::uint32_t duration_sec = 0;
  bool capture_v2_seen = false;
  bool finish_requested = false;
};

// Applies one decoded record. On failure the state is left exactly as it was (a refused frame never
// leaves half of its tokens behind). Error texts:
//   "invalid recovery record type", "missing recovery stream", "invalid recovery stream",
//   "transcript was cleared while recovering", "invalid recovery channel", "invalid recovery tokens",
//   "conflicting recovery event".
Status apply_recovery_record(RecoveryMeetingState& state, const Json& record);
// The same for a record that is no longer needed: its tokens are moved into the state.
Status apply_recovery_record(RecoveryMeetingState& state, Json&& record);

// Two clear revisions are the same when both are absent, equal byte for byte, or both RFC 3339
// date-times naming the same instant.
bool same_clear_revision(const std::optional<std::string>& a, const std::optional<std::string>& b);

// An RFC 3339 date-time as an instant: whole seconds since the Unix epoch (UTC) and nanoseconds.
struct RecoveryInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const RecoveryInstant&) const = default;
};
std::optional<RecoveryInstant> parse_recovery_instant(std::string_view text);

// JSON equality for transcript tokens: like ==, except that an integer never equals a floating-point
// number (integers compare by value whatever their signedness).
bool same_token_json(const Json& a, const Json& b);

// The full checkpoint that restates a state's duration and flags (compaction, reset, merged checkpoints).
Json checkpoint_record_from(const RecoveryMeetingState& state);

// True for exactly 32 hexadecimal digits of either case.
bool is_recovery_stream_id(std::string_view text);

}  // namespace virel::meeting
