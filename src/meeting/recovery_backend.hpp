// The meeting requests every finish path shares: the readback of a meeting record, the finish
// without transcript upload (with the legacy PATCH …/finish for a service without the recovery
// endpoint), the legacy finish from a readback, and the verification of a finish by reading the
// meeting back. Also the pure checks on a meeting record.
//
// A 404 counts as "the meeting no longer exists" only when its body is a JSON object (the
// service's error form); an HTML, text or empty 404 comes from something else on the way (a proxy,
// a wrong origin) and is an error, so that no journal is ever dropped on such an answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "meeting/recovery_state.hpp"
#include "runtime/http_client.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

inline constexpr std::chrono::milliseconds kRecoveryRequestTimeout{8000};

// How the recovery code reaches the service: the transport (shared client by default), an optional
// cancel token applied to every request, and the wall clock (legacy durations).
struct RecoveryHttp {
  std::function<Result<http::Response>(const http::Request&)> send;
  std::shared_ptr<http::CancelToken> cancel;
  std::function<std::chrono::system_clock::time_point()> now;

  static RecoveryHttp standard();
  Result<http::Response> request(std::string method, std::string url, const std::string& token,
                                 const std::optional<nlohmann::ordered_json>& body) const;
};

// One meeting at the service: base = origin without trailing "/" + "/api/meetings/" + id.
struct MeetingEndpoint {
  std::string base;
  std::string token;
};
std::string meeting_base_url(std::string origin, const std::string& meeting_id);

struct Readback {
  bool not_found = false;  // a JSON 404: the meeting is gone
  Json record;
};

// A 404 whose body is a JSON object.
bool is_json_not_found(const http::Response& response);

Result<Readback> meeting_readback(const RecoveryHttp& http, const MeetingEndpoint& endpoint);

// `content_cleared_at` null (none) or a text; else "server clear revision unavailable".
Result<std::optional<std::string>> server_clear_revision(const Json& record);
// Whole seconds from `started_at` to `ended_at` (0 when the end lies before the start).
std::optional<std::uint64_t> finished_span_seconds(const Json& record);
bool finish_duration_confirmed(const Json& record, std::uint64_t duration);
Status check_finish_readback(const Json& record, std::uint64_t duration,
                             const std::optional<RecoveryInstant>& expected_end);

Status verify_meeting_finished(const RecoveryHttp& http, const MeetingEndpoint& endpoint,
                               const std::optional<RecoveryInstant>& expected_end, std::uint64_t duration);

// The finish without upload: POST …/recovery {finish: true, tokens: []}, or PATCH …/finish where
// the service has no recovery endpoint and `legacy_allowed`.
Status post_recovery_and_finish(const RecoveryHttp& http, const MeetingEndpoint& endpoint,
                                const std::optional<std::string>& revision, std::uint32_t duration_sec,
                                std::optional<std::uint32_t> patch_duration,
                                const std::optional<RecoveryInstant>& expected_end, bool legacy_allowed);

// The legacy finish from a readback record; `duration` unknown: taken from `started_at`.
Status check_finished_timestamps(const RecoveryHttp& http, const MeetingEndpoint& endpoint,
                                 std::optional<std::uint32_t> duration, const Json& record, bool legacy_allowed);

// The POST …/recovery body, keys in the service's order.
nlohmann::ordered_json recovery_upload_body(std::uint32_t duration_sec, const std::optional<std::string>& revision,
                                            bool finish, nlohmann::ordered_json tokens);

}  // namespace virel::meeting
