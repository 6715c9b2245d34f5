/*
 * Asks the service to finish a meeting and believes it only after reading the record back. The
 * usual path posts a finish without tokens, checks the acknowledgement, then compares status,
 * duration and, for a meeting that had already ended, the end date. Where the POST answers 404, a
 * readback decides between a deleted meeting, which counts as success, and a service that needs
 * the legacy PATCH. The checks on a record keep no state and send nothing, so finish paths can
 * share them.
 */
#include "meeting/recovery_backend.hpp"

#include <algorithm>

#include "auth/http_text.hpp"

namespace virel::meeting {

namespace {

// A negative number, a fraction such as 5.0, or a value of another type gives nothing, so the
// caller treats the duration as unconfirmed.
std::optional<std::uint64_t> non_negative(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<RecoveryInstant> instant_field(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return parse_recovery_instant(it->get_ref<const std::string&>());
}

// A missing or non-text status becomes an empty text, which equals neither "finished" nor "active"
// and so ends in the callers' error branches.
std::string status_field(const Json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("status");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Json> json_body(const http::Response& response) {
  auto parsed = http::parse_json_body(response);
  if (!parsed) return fail(parsed.error());
  return *parsed;
}

}  // namespace

RecoveryHttp RecoveryHttp::standard() {
  RecoveryHttp h;
  h.send = [](const http::Request& r) { return http::send(r); };
  h.now = [] { return std::chrono::system_clock::now(); };
  return h;
}

Result<http::Response> RecoveryHttp::request(std::string method, std::string url, const std::string& token,
                                             const std::optional<nlohmann::ordered_json>& body) const {
  http::Request r = body ? http::json_request(std::move(method), std::move(url), *body) : http::Request{};
  if (!body) {
    r.method = std::move(method);
    r.url = std::move(url);
  }
  r.headers.push_back({"Authorization", "Bearer " + token});
  r.timeout = kRecoveryRequestTimeout;
  r.cancel = cancel;
  // Checked last before sending, so a run cancelled between two requests does not start the next
  // one.
  if (cancel && cancel->cancelled()) return fail("network: cancelled");
  return send(r);
}

// All trailing slashes go, not just one: origin "host//" with id "m1" gives
// "host/api/meetings/m1".
std::string meeting_base_url(std::string origin, const std::string& meeting_id) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/api/meetings/" + meeting_id;
}

bool is_json_not_found(const http::Response& response) {
  if (response.status != 404) return false;
  // Exceptions are switched off: an empty or malformed body yields a discarded value and the
  // answer is false.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

Result<Readback> meeting_readback(const RecoveryHttp& http, const MeetingEndpoint& endpoint) {
  auto response = http.request("GET", endpoint.base, endpoint.token, std::nullopt);
  if (!response) return fail(response.error());
  // Has to come before the ok() test, which would turn a deleted meeting into an HTTP error.
  if (is_json_not_found(*response)) return Readback{true, nullptr};
  if (!response->ok()) return fail("HTTP " + auth::status_with_reason(response->status) + ": meeting readback failed");
  auto record = json_body(*response);
  if (!record) return fail(record.error());
  return Readback{false, std::move(*record)};
}

// Success with an empty optional means the service states that nothing was cleared; a missing
// field or another type is an error. Callers that tolerate a service without the field test for it
// before calling.
Result<std::optional<std::string>> server_clear_revision(const Json& record) {
  if (record.is_object()) {
    auto it = record.find("content_cleared_at");
    if (it != record.end()) {
      if (it->is_null()) return std::optional<std::string>();
      if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
    }
  }
  return fail("server clear revision unavailable");
}

std::optional<std::uint64_t> finished_span_seconds(const Json& record) {
  auto start = instant_field(record, "started_at");
  auto end = instant_field(record, "ended_at");
  if (!start || !end) return std::nullopt;
  if (*end <= *start) return 0;
  std::int64_t seconds = end->seconds - start->seconds;
  // Borrows a second when the end's fraction is smaller. From 10.8 s to 15.2 s the difference of 5
  // becomes 4, the whole seconds that really passed.
  if (end->nanos < start->nanos) --seconds;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
}

// A finished status is enough when no duration is asked for. Otherwise the stored duration must
// reach the wanted one or, failing that, the span between the record's own timestamps. Wanted 600
// with 590 stored passes if the span is 590, as min(590, 600) is 590; with a span of 595 it fails.
bool finish_duration_confirmed(const Json& record, std::uint64_t duration) {
  if (status_field(record) != "finished") return false;
  if (duration == 0) return true;
  const std::uint64_t wanted = std::min<std::uint64_t>(duration, kMaxRecoveryDurationSec);
  std::optional<std::uint64_t> confirmed;
  if (auto it = record.find("duration_sec"); it != record.end()) confirmed = non_negative(*it);
  if (!confirmed) return false;
  if (*confirmed >= wanted) return true;
  auto span = finished_span_seconds(record);
  return span && *confirmed >= std::min(*span, wanted);
}

// With `expected_end` set, the meeting had ended before this run, and a repeated finish must leave
// that date untouched. Without it the end date is not looked at.
Status check_finish_readback(const Json& record, std::uint64_t duration,
                             const std::optional<RecoveryInstant>& expected_end) {
  if (expected_end) {
    auto end = instant_field(record, "ended_at");
    if (!end) return fail("finished meeting end date unavailable");
    if (*end != *expected_end) return fail("finished meeting end date changed");
  }
  if (!finish_duration_confirmed(record, duration)) return fail("meeting duration not confirmed");
  return {};
}

Status verify_meeting_finished(const RecoveryHttp& http, const MeetingEndpoint& endpoint,
                               const std::optional<RecoveryInstant>& expected_end, std::uint64_t duration) {
  auto readback = meeting_readback(http, endpoint);
  if (!readback) return fail(readback.error());
  // A meeting that is gone has nothing left to confirm, so callers may go on to drop its journal.
  if (readback->not_found) return {};
  return check_finish_readback(readback->record, duration, expected_end);
}

nlohmann::ordered_json recovery_upload_body(std::uint32_t duration_sec, const std::optional<std::string>& revision,
                                            bool finish, nlohmann::ordered_json tokens) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["duration_sec"] = duration_sec;
  // No revision is sent as an explicit null, so the key is present in either case.
  body["expected_content_cleared_at"] = revision ? nlohmann::ordered_json(*revision) : nlohmann::ordered_json(nullptr);
  body["finish"] = finish;
  body["tokens"] = std::move(tokens);
  return body;
}

Status post_recovery_and_finish(const RecoveryHttp& http, const MeetingEndpoint& endpoint,
                                const std::optional<std::string>& revision, std::uint32_t duration_sec,
                                std::optional<std::uint32_t> patch_duration,
                                const std::optional<RecoveryInstant>& expected_end, bool legacy_allowed) {
  auto response = http.request("POST", endpoint.base + "/recovery", endpoint.token,
                               recovery_upload_body(duration_sec, revision, true, nlohmann::ordered_json::array()));
  if (!response) return fail(response.error());
  // The 404 may mean a missing meeting or a missing endpoint, and the readback tells them apart.
  // It also supplies the record on which the legacy branch bases its checks.
  if (response->status == 404) {
    auto readback = meeting_readback(http, endpoint);
    if (!readback) return fail(readback.error());
    if (readback->not_found) return {};
    if (!legacy_allowed) return fail("server recovery capability unavailable");
    const Json& record = readback->record;
    const std::string status = status_field(record);
    if (status == "finished") return check_finish_readback(record, duration_sec, expected_end);
    if (status != "active") return fail("server recovery capability unavailable");
    // A record without the field leaves `current` empty, which is then compared with the caller's
    // revision. This stops the PATCH from finishing a meeting whose content was cleared in the
    // meantime.
    std::optional<std::string> current;
    if (record.contains("content_cleared_at")) {
      auto r = server_clear_revision(record);
      if (!r) return fail(r.error());
      current = *r;
    }
    if (!same_clear_revision(current, revision)) return fail("server clear revision changed");
    // An unknown duration is left out and the PATCH goes without a body; the estimate in
    // `duration_sec` serves only the verification afterwards.
    std::optional<nlohmann::ordered_json> body;
    if (patch_duration) body = nlohmann::ordered_json{{"duration_sec", *patch_duration}};
    auto patched = http.request("PATCH", endpoint.base + "/finish", endpoint.token, body);
    if (!patched) return fail(patched.error());
    if (patched->status == 404) {
      auto again = meeting_readback(http, endpoint);
      if (!again) return fail(again.error());
      if (again->not_found) return {};
      return fail("meeting finalization not acknowledged");
    }
    // No end date is expected here: the record was still active before the PATCH, so there is no
    // earlier end to preserve.
    if (patched->ok()) return verify_meeting_finished(http, endpoint, std::nullopt, duration_sec);
    return fail("HTTP " + auth::status_with_reason(patched->status) + ": meeting finalization failed");
  }
  if (!response->ok()) return fail("HTTP " + auth::status_with_reason(response->status) + ": meeting recovery failed");
  auto answer = json_body(*response);
  if (!answer) return fail(answer.error());
  auto answered_revision = server_clear_revision(*answer);
  if (!answered_revision) return fail(answered_revision.error());
  auto finished = answer->find("finished");
  auto accepted = answer->find("accepted_event_ids");
  // No tokens were sent, so the accepted list must be empty, and the revision must still be the
  // one sent. The tests against end() come first because the later ones dereference the iterators.
  bool valid = finished != answer->end() && finished->is_boolean() && finished->get<bool>() &&
               accepted != answer->end() && accepted->is_array() && accepted->empty() &&
               same_clear_revision(*answered_revision, revision);
  if (!valid) return fail("meeting finalization acknowledgement invalid");
  return verify_meeting_finished(http, endpoint, expected_end, duration_sec);
}

// Handles both an active and an already finished record. A finished one with a confirmed duration
// needs no request; one with too short a duration is posted again with its end date held fixed. An
// active one is finished with the given duration or with one derived from its start.
Status check_finished_timestamps(const RecoveryHttp& http, const MeetingEndpoint& endpoint,
                                 std::optional<std::uint32_t> duration, const Json& record, bool legacy_allowed) {
  bool already_finished = false;
  std::optional<RecoveryInstant> expected_end;
  std::uint32_t t = 0;
  const std::string status = status_field(record);
  if (status == "finished") {
    // With no known duration this is 0, which the check below confirms for any finished record.
    t = std::min<std::uint32_t>(duration.value_or(0), kMaxRecoveryDurationSec);
    if (finish_duration_confirmed(record, t)) return {};
    if (!finished_span_seconds(record)) return fail("finished meeting timestamps unavailable");
    expected_end = instant_field(record, "ended_at");
    if (!expected_end) return fail("finished meeting end date unavailable");
    already_finished = true;
  } else {
    if (duration) {
      t = std::min<std::uint32_t>(*duration, kMaxRecoveryDurationSec);
    } else {
      auto started = instant_field(record, "started_at");
      if (!started) return fail("meeting start date unavailable");
      auto now = std::chrono::duration_cast<std::chrono::seconds>(http.now().time_since_epoch()).count();
      // Rounds down so that the estimate does not exceed the real time. Now 100 s and start 90.5 s
      // give 100 - 90 - 1 = 9.
      std::int64_t elapsed = now - started->seconds - (started->nanos > 0 ? 1 : 0);
      // A start in the future, as with differing clocks, gives 0 instead of wrapping round in the
      // unsigned type.
      t = static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 0, kMaxRecoveryDurationSec));
    }
    if (status != "active") return fail("meeting state unavailable");
  }
  std::optional<std::string> revision;
  if (record.contains("content_cleared_at")) {
    auto r = server_clear_revision(record);
    if (!r) return fail(r.error());
    revision = *r;
  }
  // `t` goes into the POST, but the PATCH gets the caller's `duration`, so an estimate is not sent
  // there. A meeting that was already finished may not take the legacy route at all.
  return post_recovery_and_finish(http, endpoint, revision, t, duration, expected_end,
                                  legacy_allowed && !already_finished);
}

}  // namespace virel::meeting
