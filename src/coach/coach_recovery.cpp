/*
 * Asks the backend two things around a coach call: whether it supports the full-context contract,
 * and what became of a question whose answer did not come through. The status poll loops inside a
 * time window; an answer either ends it with an outcome or, while the question is pending or the
 * request failed in transport, leads to a pause and another round. The poll does not post the
 * question itself: it returns that as an outcome for the caller to act on. A fired cancel ends the
 * loop before, during or after a request.
 */
#include "coach/coach_recovery.hpp"

#include "coach/context_receipt.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace virel::coach {
namespace {

constexpr std::string_view kTarget = "virel_assistant_lib::commands";

void log_status_field(std::string_view message, long status) {
  if (!log::enabled(log::Level::warn, kTarget)) return;
  log::Field field{"status", std::to_string(status)};
  log::write(log::Level::warn, kTarget, std::string(message), std::span<const log::Field>(&field, 1));
}

RecoveryOutcome unavailable() { return {RecoveryOutcome::Kind::unavailable, {}}; }
RecoveryOutcome cancelled() { return {RecoveryOutcome::Kind::cancelled, {}}; }

}  // namespace

Status fetch_coach_context_contract(const CoachDeps& deps, const std::string& origin, const std::string& token,
                                    const std::string& client_session_id, CoachCancel* cancel) {
  http::Request request;
  request.method = "GET";
  request.url = origin + "/api/coach/context-contract";
  request.timeout = kContractTimeout;
  if (cancel) request.cancel = cancel->request_token();
  add_coach_auth_headers(request, deps, token, client_session_id);
  auto response = deps.transport->send(request);
  const auto refused = [] { return fail(std::string("coach_context_not_started")); };
  if (!response || !response->ok()) return refused();
  // With exceptions switched off, a malformed body comes back as a discarded value and ends in the
  // same refusal as a wrong shape.
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return refused();
  auto versions = parsed.find("versions");
  if (versions == parsed.end() || !versions->is_array()) return refused();
  // The type is tested first because get_ref throws on an entry that is not a string; such entries
  // are passed over.
  for (const auto& v : *versions)
    if (v.is_string() && v.get_ref<const std::string&>() == "full-v1") return {};
  return refused();
}

std::optional<CoachRequestStatus> read_coach_request_status(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  auto status = j.find("status");
  if (status == j.end() || !status->is_string()) return std::nullopt;
  CoachRequestStatus out;
  out.status = status->get<std::string>();
  // Null reads as absent, but a wrong type voids the whole answer: a `response` of 5 gives
  // nothing, not a completed status without text.
  if (auto it = j.find("response"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.response = it->get<std::string>();
  }
  if (auto it = j.find("context"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    out.context = *it;
  }
  return out;
}

RecoveryOutcome coach_recovery(const CoachDeps& deps, const RecoveryInput& input, CoachCancel& cancel) {
  auto& clock = *deps.clock;
  auto window_end = clock.now_steady() + kRecoveryWindow;
  // A question that uploaded its context keeps that deadline: with 3 s of it left, the window is 3
  // s, not 8.
  if (input.stream_deadline && *input.stream_deadline < window_end) window_end = *input.stream_deadline;
  const std::string url = input.origin + "/api/coach/requests/" + input.client_request_id;

  auto timeout = [&] {
    log::warn(kTarget, "coach_recovery outcome=timeout");
    return unavailable();
  };
  auto failed = [&] {
    log::warn(kTarget, "coach_recovery outcome=failed");
    return unavailable();
  };

  for (;;) {
    if (cancel.fired()) return cancelled();
    auto left = time_left(clock, window_end);
    if (!left) return timeout();
    http::Request request;
    request.method = "GET";
    request.url = url;
    // With 400 ms of the window left the request gets 400 ms, not the usual 1000, so a slow answer
    // can't stretch the poll.
    request.timeout = std::min<std::chrono::milliseconds>(kStatusRequestLimit, *left);
    request.cancel = cancel.request_token();
    add_coach_auth_headers(request, deps, input.token, input.client_session_id);
    auto response = deps.transport->send(request);
    // Checked before the response, since a request ended by the cancel may look like a transport
    // failure and would be logged as one.
    if (cancel.fired()) return cancelled();
    if (!response) {
      log::warn(kTarget, "coach_recovery outcome=status_transport_error");
    } else if (response->status == 404) {
      // 404 is the one answer that can lead to a re-send. A full-context question, or one already
      // re-sent, ends as unavailable instead.
      if (input.full_context || input.resend_forbidden) return failed();
      log::info(kTarget, "coach_recovery outcome=retry_post");
      return {RecoveryOutcome::Kind::resend, {}};
    } else if (!response->ok()) {
      // Unlike a transport error, an HTTP error status ends the poll at once.
      log_status_field("coach_recovery outcome=backend_status", response->status);
      return unavailable();
    } else {
      // The body came with the answer, inside the request's time-out (at most the window).
      auto parsed = read_coach_request_status(response->body);
      if (!parsed || clock.now_steady() > window_end) {
        log::warn(kTarget, "coach_recovery outcome=invalid_status_response");
        return unavailable();
      }
      if (parsed->status == "completed") {
        // A full-context answer counts only with a valid receipt; without one its text is withheld
        // although the status says completed.
        bool receipt_ok = !input.full_context || (parsed->context && context_receipt_valid(*parsed->context));
        if (!receipt_ok || !parsed->response) {
          log::warn(kTarget, "coach_recovery outcome=completed_without_response");
          return unavailable();
        }
        log::info(kTarget, "coach_recovery outcome=completed");
        return {RecoveryOutcome::Kind::completed, std::move(*parsed->response)};
      }
      if (parsed->status == "failed") return failed();
      if (parsed->status != "pending") {
        log::warn(kTarget, "coach_recovery outcome=unknown_status");
        return unavailable();
      }
    }
    // Pending (or a status request that failed on the way): pause, then ask again.
    auto now = clock.now_steady();
    if (now >= window_end) return timeout();
    // Cut to the window: 7.9 s into a window of 8 s the pause lasts 100 ms, and the next round
    // then finds no time left.
    auto pause_end = std::min(now + kStatusPause, window_end);
    if (cancel.pause_until(clock, pause_end)) return cancelled();
  }
}

}  // namespace virel::coach
