// The one way pages reach the service's meetings, profiles, legal and account API:
// meetings_api_request checks the request (path shape, allow-list, calling window), waits for the
// hand-off of earlier meetings before a meeting is created or resumed, attaches the user's
// credentials and forwards it to the backend origin. Questions about a meeting go to the
// full-context route and their answers need a valid context receipt. prepare_next_meeting is the
// hand-off wait on its own, for the home screen before a start.
//
// Both block (token refresh, hand-off, HTTP): run them on a blocking thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "coach/records_port.hpp"

namespace virel::coach {

inline constexpr const char* kHomeOnly = "unauthorized: home window only";
inline constexpr const char* kHandoffFailed =
    "Не удалось закончить сохранение предыдущей встречи. Проверьте подключение и повторите запуск.";
inline constexpr const char* kPurgeFailed = "Аккаунт удалён, но не удалось очистить локальные данные встреч.";
inline constexpr std::chrono::seconds kAskTimeout{660};
inline constexpr std::chrono::seconds kRegenerateSummaryTimeout{135};

// The allow-list (and path shape) verdict for an upper-cased method: the refusal text, or none.
std::optional<std::string> meetings_path_refusal(const std::string& method_upper, const std::string& path);

// Whose request this may be: any window for profiles, the overlay for history reads of its current
// meeting, otherwise only home.
bool meetings_window_allowed(const std::string& window, const std::string& method_upper, const std::string& path,
                             const std::optional<std::string>& current_meeting);

// A question about a meeting on the full-context contract.
bool is_ask_request(const std::string& method_upper, const std::string& path, const std::optional<Json>& body);

Result<Json> meetings_api_request(const RecordsPort& port, const std::string& window, const std::string& method,
                                  const std::string& path, const std::optional<Json>& body);

Status prepare_next_meeting(const RecordsPort& port, const std::string& window);

}  // namespace virel::coach
