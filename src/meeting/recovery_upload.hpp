// The journal's transcript as the service's recovery endpoint takes it: events in a fixed order,
// in upload form, cut into bounded batches.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting/recovery_state.hpp"

namespace virel::meeting {

inline constexpr std::size_t kBatchMaxEvents = 500;
inline constexpr std::size_t kBatchMaxBytes = 750'000;

// recording_ms (non-negative integer, else 0), stream part of segment_id, segment number,
// finals first, event number.
struct TranscriptSortKey {
  std::uint64_t recording_ms = 0;
  std::string stream;
  std::uint64_t segment = 0;
  bool draft = false;
  std::uint64_t event = 0;
  auto operator<=>(const TranscriptSortKey&) const = default;
};

// Reads "+"? digits as an unsigned number; anything else (empty, a sign alone, other characters,
// 64-bit overflow) reads as 0.
std::uint64_t strict_key_number(std::string_view text);
TranscriptSortKey transcript_event_sort_key(const Json& event);

// Final events and the drafts of each stream (as "draft:<segment_id>:<i>", not final), sorted.
std::vector<Json> sort_transcript_events(const RecoveryMeetingState& state);

// Keeps finals and the drafts of streams the service has not closed, in order, in upload form.
std::vector<nlohmann::ordered_json> upload_events(const std::vector<Json>& sorted,
                                                  const std::set<std::string, std::less<>>& closed_streams);

// Batches of at most 500 events and 750,000 bytes of compact JSON (an event larger than that goes
// alone), always followed by one empty batch.
std::vector<nlohmann::ordered_json> build_recovery_batches(const std::vector<nlohmann::ordered_json>& events);

}  // namespace virel::meeting
