// What a running meeting writes into its journal besides the checkpoints: each speech-to-text
// result of the capture-v2 timeline, as a "frame" record, before the session acts on it.
#pragma once
#include <string_view>

#include "meeting/recovery_registry.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

// Journals one result message of a channel's session ("K" system sound, anything else "M").
// Without a journal, and for messages that are not capture-v2 "soniox"/"finished" results with a
// `content_cleared_at` key and a text `stream_id`, nothing happens and the call succeeds. The
// append decides everything else (stream id form, revision, conflicts) and its error is returned.
Status journal_transcript_frame(const RecoveryJournalHandle& journal, std::string_view channel, const Json& message);

// The frame record for a message, or none when the message is not journalled.
std::optional<Json> transcript_frame_record(std::string_view channel, const Json& message);

}  // namespace virel::meeting
