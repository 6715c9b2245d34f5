// The coach's error codes: how a non-2xx answer of the coach becomes the snake_case code the
// overlay receives.
#pragma once
#include <string>
#include <string_view>

namespace virel::coach {

inline constexpr std::string_view kCoachCancelled = "coach_cancelled";
inline constexpr std::string_view kCoachMeetingRequired = "coach_meeting_required";
inline constexpr std::string_view kCoachInvalidRequest = "coach_invalid_request";
inline constexpr std::string_view kCoachReauthenticate = "coach_reauthenticate";
inline constexpr std::string_view kCoachContextNotStarted = "coach_context_not_started";
inline constexpr std::string_view kCoachServiceUnavailable = "coach_service_unavailable";
inline constexpr std::string_view kCoachStreamFailed = "coach_stream_failed";

// The code for an HTTP status and the answer's body text (pure). A 402 whose detail.code is not
// "request_in_flight" is an ordinary failed request.
std::string coach_error_code(long status, std::string_view body);

}  // namespace virel::coach
