// The two exchanges around a coach call: the context-contract check before a full-context
// question, and the status poll that finds out what became of a question whose answer broke off
// before its first piece reached the overlay.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "coach/coach_transport.hpp"

namespace virel::coach {

// Ok when the backend lists "full-v1" among its context versions; otherwise the code
// "coach_context_not_started". Watches `cancel` (a fired cancel also gives the code; the caller
// checks the cancel first).
Status fetch_coach_context_contract(const CoachDeps& deps, const std::string& origin, const std::string& token,
                                    const std::string& client_session_id, CoachCancel* cancel);

struct CoachRequestStatus {
  std::string status;
  std::optional<std::string> response;
  std::optional<nlohmann::json> context;  // absent or null: nothing
};

// A status answer: a JSON object (no key twice) with the text `status`; `response` a text or
// null, `context` an object or null.
std::optional<CoachRequestStatus> read_coach_request_status(std::string_view body);

struct RecoveryOutcome {
  enum class Kind { completed, resend, cancelled, unavailable };
  Kind kind = Kind::unavailable;
  std::string answer;  // completed
};

struct RecoveryInput {
  std::string origin;  // without trailing "/"
  std::string client_request_id;
  std::string token;
  std::string client_session_id;
  bool resend_forbidden = false;
  bool full_context = false;
  std::optional<runtime::SteadyTime> stream_deadline;
};

inline constexpr std::chrono::seconds kRecoveryWindow{8};
inline constexpr std::chrono::milliseconds kStatusRequestLimit{1000};
inline constexpr std::chrono::milliseconds kStatusPause{300};
inline constexpr std::chrono::seconds kContractTimeout{5};

RecoveryOutcome coach_recovery(const CoachDeps& deps, const RecoveryInput& input, CoachCancel& cancel);

}  // namespace virel::coach
