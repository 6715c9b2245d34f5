/*
 * Turns a failed HTTP status into one error code. The body is read for 402, 409 and 426 only,
 * where detail.code tells cases apart; a body without a readable code gets the general code of its
 * status.
 */
#include "coach/coach_codes.hpp"

#include <optional>

#include <nlohmann/json.hpp>

namespace virel::coach {
namespace {

// The text at detail.code of a JSON object body, if there is one.
std::optional<std::string> detail_code(std::string_view body) {
  // The last argument turns exceptions off, so malformed text gives a discarded value, tested
  // next.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto detail = parsed.find("detail");
  if (detail == parsed.end() || !detail->is_object()) return std::nullopt;
  auto code = detail->find("code");
  if (code == detail->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace

std::string coach_error_code(long status, std::string_view body) {
  switch (status) {
    case 400:
    case 422:
      return "coach_invalid_request";
    case 401:
    case 403:
      return "coach_reauthenticate";
    case 402:
      // An empty optional never equals the text, so a missing code ends as coach_request_failed.
      return detail_code(body) == "request_in_flight" ? "coach_in_flight" : "coach_request_failed";
    case 409:
    case 426: {
      auto code = detail_code(body);
      if (code) {
        // Only client_update_required changes its name here. A code missing from this table is not
        // passed on but becomes coach_context_unavailable.
        static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
            {"coach_context_missing", "coach_context_missing"},
            {"client_update_required", "coach_client_update_required"},
            {"coach_audio_unavailable", "coach_audio_unavailable"},
            {"coach_question_not_heard", "coach_question_not_heard"},
            {"coach_context_already_used", "coach_context_already_used"},
        };
        for (const auto& [detail, mapped] : kKnown)
          if (*code == detail) return std::string(mapped);
      }
      return "coach_context_unavailable";
    }
    case 429:
      return "coach_rate_limited";
    default:
      break;
  }
  // Other statuses, such as 404, fall through to the general failure.
  if (status >= 500 && status <= 599) return "coach_service_unavailable";
  return "coach_request_failed";
}

}  // namespace virel::coach
