/*
 * Takes one question from validation to its final message. The body is built first, then the token
 * is fetched; a full-context question also passes the contract check and, when its body is too
 * large to go inline, the upload, which shrinks the body to a reference. The text is then posted
 * and the events of the answer stream are passed on to the sink as they are parsed. When a POST
 * ends before any text was relayed, the status poll decides between delivering the stored answer,
 * posting once more and giving up.
 */
#include "coach/coach_stream.hpp"

#include "coach/coach_codes.hpp"
#include "coach/coach_recovery.hpp"
#include "coach/context_upload.hpp"
#include "coach/sse_reader.hpp"
#include "runtime/log.hpp"
#include "runtime/uuid.hpp"

namespace virel::coach {
namespace {

constexpr std::string_view kTarget = "virel_assistant_lib::commands";
// A non-2xx answer is read only for its code; more than this is not needed.
constexpr std::size_t kErrorBodyLimit = 1u << 20;

void warn_with(std::string_view message, std::string_view name, std::string value) {
  if (!log::enabled(log::Level::warn, kTarget)) return;
  log::Field field{std::string(name), std::move(value)};
  log::write(log::Level::warn, kTarget, std::string(message), std::span<const log::Field>(&field, 1));
}

// Seconds and remainder are converted apart, and parts of a millisecond are cut off: 1.2345678 s
// gives 1 * 1000 + 234 = 1234.
std::int64_t millis(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return s.count() * 1000 + (d - s).count() / 1'000'000;
}

Status reject(std::string_view code) { return fail(std::string(code)); }

// How one POST of the question ended.
enum class SendEnd {
  done,                  // the answer is complete
  failed,                // a closing error was sent; `code` holds it
  cancelled,
  before_headers,        // failed before response headers
  broken_before_chunk,   // 2xx stream ended or broke before the first chunk
  backend_status,        // non-2xx: `status`, `error_body`
};

// Built by position in places, as in {SendEnd::failed, code}, so the order of the fields matters.
struct SendResult {
  SendEnd end = SendEnd::failed;
  std::string code;
  long status = 0;
  std::string error_body;
};

// Holds references to the caller's objects and must not outlive them. The remaining fields have to
// be filled before post(), which may run twice with the same body text and deadline.
struct Call {
  const CoachDeps& deps;
  const CoachEventSink& sink;
  CoachCancel& cancel;
  bool full_context = false;
  runtime::SteadyTime start;
  std::optional<runtime::SteadyTime> deadline;
  std::string url;
  std::string token;
  std::string client_session_id;
  std::string body_text;

  void send_event(const OrderedJson& message) const {
    if (sink) sink(message);
  }

  // The two callbacks only record what they saw in the flags below; once the transport returns,
  // the checks after it turn those flags into one ending. Their order matters, because several of
  // them can hold at once.
  SendResult post() {
    SendResult result;
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    add_coach_auth_headers(request, deps, token, client_session_id);
    request.body = body_text;
    request.cancel = cancel.request_token();
    // After an upload the POST gets only what is left of the upload's deadline; otherwise it has a
    // fixed time-out of its own.
    if (deadline) {
      auto left = time_left(*deps.clock, *deadline);
      if (!left) {
        // The upload used up the time: nothing is sent.
        if (cancel.fired()) return {SendEnd::cancelled};
        // Ends like a failed connection. Recovery works with the same passed deadline, so it gives
        // up without a request and the question ends as unavailable.
        log::warn(kTarget, "coach_transport category=connect");
        return {SendEnd::before_headers};
      }
      request.timeout = *left;
    } else {
      request.timeout = full_context ? kFullContextTimeout : kPlainTimeout;
    }

    bool head = false;
    bool success = false;
    bool contract_missing = false;
    bool chunk_sent = false;
    bool first_piece = true;
    std::optional<SendEnd> reader_end;
    runtime::SteadyTime head_at{};
    SseParser parser;

    auto on_head = [&](const StreamHead& h) {
      head = true;
      head_at = deps.clock->now_steady();
      result.status = h.status;
      success = h.status >= 200 && h.status < 300;
      if (success && full_context) {
        std::optional<std::string> contract;
        for (const auto& header : h.headers) {
          std::string name = header.name;
          // Header names are case-insensitive, so a copy is lowered before comparing. The cast
          // keeps bytes above 127 from reaching tolower as negative values, which is undefined.
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name == "x-assistant-context-contract") contract = header.value;
        }
        // An absent header differs from "full-v1" too. Returning false is no transport failure, so
        // the flag carries the reason to the checks after the stream.
        if (contract != "full-v1") {
          contract_missing = true;
          return false;
        }
      }
      return true;
    };
    auto on_data = [&](std::string_view piece) {
      if (!success) {
        // With 1,048,000 bytes held, room is 576: a piece of 2,000 bytes is cut to 576 and the
        // reading stops. The inner min keeps the unsigned subtraction from wrapping.
        std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, result.error_body.size());
        result.error_body.append(piece.substr(0, room));
        return result.error_body.size() < kErrorBodyLimit;
      }
      // Logged once per successful POST. Both times count from the start of the call, so they
      // include the token, the contract check and the upload, and after a re-send the first
      // attempt as well.
      if (first_piece) {
        first_piece = false;
        auto now = deps.clock->now_steady();
        if (log::enabled(log::Level::info, kTarget)) {
          log::Field fields[] = {{"t_response_headers_ms", std::to_string(millis(head_at - start))},
                                 {"t_first_byte_ms", std::to_string(millis(now - start))}};
          log::write(log::Level::info, kTarget, "coach_stream: timing", fields);
        }
      }
      SseFeed feed = parser.feed(piece);
      if (feed.invalid_utf8) {
        // Checked before the events, so text parsed from the same piece is not relayed.
        log::warn(kTarget, "coach_transport category=invalid_sse_utf8");
        send_event(error_message(kCoachStreamFailed));
        result.code = std::string(kCoachStreamFailed);
        reader_end = SendEnd::failed;
        return false;
      }
      if (feed.too_large) {
        // A malformed stream, like invalid UTF-8: it ends the call. Treating it as a broken
        // stream would ask for a recovery that may send the question again, into the same stream.
        log::warn(kTarget, "coach_transport category=sse_event_too_large");
        send_event(error_message(kCoachStreamFailed));
        result.code = std::string(kCoachStreamFailed);
        reader_end = SendEnd::failed;
        return false;
      }
      for (auto& event : feed.events) {
        switch (event.kind) {
          case SseEvent::Kind::text:
            chunk_sent = true;
            send_event(chunk_message(event.text));
            break;
          case SseEvent::Kind::done:
            send_event(done_message());
            // Events after done in the same piece are ignored.
            reader_end = SendEnd::done;
            return false;
          case SseEvent::Kind::provider_error:
            log::warn(kTarget, "coach_transport category=provider_failure");
            send_event(error_message(kCoachServiceUnavailable));
            result.code = std::string(kCoachServiceUnavailable);
            reader_end = SendEnd::failed;
            return false;
        }
      }
      return true;
    };

    auto outcome = deps.transport->stream(request, on_head, on_data);
    // Comes first: the closing message is already with the page, so neither a late cancel nor a
    // transport error may add a second ending.
    if (reader_end) {
      result.end = *reader_end;
      return result;
    }
    if (!head) {
      if (cancel.fired()) return {SendEnd::cancelled};
      // Decides only which line is logged; both cases end as before_headers and go on to recovery.
      bool connected = !outcome && outcome.error().connected;
      if (connected)
        log::warn(kTarget, "coach_transport category=request_before_headers");
      else
        log::warn(kTarget, "coach_transport category=connect");
      return {SendEnd::before_headers};
    }
    if (!success) {
      // A failed read of the error body counts as an empty body.
      if (!outcome) result.error_body.clear();
      result.end = SendEnd::backend_status;
      return result;
    }
    // Checked before the contract, so a cancelled call sends no error message.
    if (cancel.fired()) return {SendEnd::cancelled};
    if (contract_missing) {
      log::warn(kTarget, "coach_transport category=context_contract_missing");
      send_event(error_message(kCoachServiceUnavailable));
      return {SendEnd::failed, std::string(kCoachServiceUnavailable)};
    }
    // The stream ended (or broke) without done.
    if (!chunk_sent) {
      // Nothing was shown yet, so recovery can still deliver the whole answer. Once a chunk is
      // out, a recovered answer would repeat its text, which is why the case below ends with an
      // error.
      log::warn(kTarget, "coach_transport category=stream_before_first_chunk");
      return {SendEnd::broken_before_chunk};
    }
    log::warn(kTarget, "coach_transport category=stream_after_first_chunk");
    send_event(error_message(kCoachStreamFailed));
    return {SendEnd::failed, std::string(kCoachStreamFailed)};
  }
};

}  // namespace

OrderedJson chunk_message(const std::string& text) {
  OrderedJson m = OrderedJson::object();
  m["kind"] = "chunk";
  m["text"] = text;
  return m;
}

OrderedJson done_message() {
  OrderedJson m = OrderedJson::object();
  m["kind"] = "done";
  return m;
}

OrderedJson error_message(std::string_view code) {
  OrderedJson m = OrderedJson::object();
  m["kind"] = "error";
  m["code"] = std::string(code);
  return m;
}

// A question refused as invalid, and a cancelled one, give only the returned code. Failures of the
// token, the contract check, the upload or the backend also send an error message to the sink
// before the same code is returned.
Status run_coach_question(const CoachDeps& deps, const CoachStateAccess& state, const std::string& client_session_id,
                          CoachQuestion q, const CoachEventSink& sink, CoachCancel& cancel) {
  auto meeting_id = state.current_meeting_id ? state.current_meeting_id() : std::nullopt;
  if (!meeting_id) return reject(kCoachMeetingRequired);
  std::optional<std::string> profile_id;
  // An id of the wrong form is dropped and the question goes on without it; the diagnostic id
  // below is treated the same way.
  if (q.profile_id && is_plain_id(*q.profile_id)) profile_id = std::move(q.profile_id);
  if (!uuid::is_uuid_text(q.client_request_id)) return reject(kCoachInvalidRequest);
  // Both context fields absent means a plain question, "full-v1" with true a full-context one. A
  // mixture, such as "full-v1" with false or with no flag, is refused rather than quietly sent as
  // plain.
  bool full_context;
  if (!q.context_contract && !q.context_complete) {
    full_context = false;
  } else if (q.context_contract && *q.context_contract == "full-v1" && q.context_complete == true) {
    full_context = true;
    if (q.transcript.size() > kLargestTranscript) return reject(kCoachInvalidRequest);
  } else {
    return reject(kCoachInvalidRequest);
  }
  std::optional<std::string> diagnostic;
  if (q.diagnostic_session_id && uuid::is_uuid_text(*q.diagnostic_session_id)) diagnostic = std::move(q.diagnostic_session_id);
  auto [running, mic_ok, loopback_ok] = state.capture_state ? state.capture_state() : std::tuple{false, false, false};
  const std::string origin = trim_origin(deps.backend_url());

  CoachBodyFields fields;
  fields.button = std::move(q.button);
  fields.transcript = std::move(q.transcript);
  fields.user_mode = std::move(q.user_mode);
  fields.freeform_text = std::move(q.freeform_text);
  if (q.stt_language_hints) fields.stt_language_hints = std::move(*q.stt_language_hints);
  if (q.chat_history && q.chat_history->is_array())
    for (auto& item : *q.chat_history) fields.chat_history.push_back(std::move(item));
  fields.smart = q.smart.value_or(false);
  fields.image_b64 = std::move(q.image_b64);
  fields.profile_id = std::move(profile_id);
  fields.diagnostic_session_id = std::move(diagnostic);
  // Copied, not moved: the recovery input needs the id again after the body is built.
  fields.client_request_id = q.client_request_id;
  fields.latest_k_event_id = std::move(q.latest_k_event_id);
  fields.context_sequence = q.context_sequence;
  fields.full_context = full_context;
  fields.meeting_id = *meeting_id;
  fields.running = running;
  fields.mic_ok = mic_ok;
  fields.loopback_ok = loopback_ok;
  OrderedJson body = build_coach_body(std::move(fields));

  Call call{deps, sink, cancel};
  call.full_context = full_context;
  call.start = deps.clock->now_steady();
  call.url = origin + (full_context ? "/api/coach/full-context" : "/api/coach");
  call.client_session_id = client_session_id;

  auto token = deps.access_token();
  if (!token) {
    warn_with("coach: token unavailable", "error", token.error());
    call.send_event(error_message(kCoachReauthenticate));
    return reject(kCoachReauthenticate);
  }
  call.token = std::move(*token);

  if (full_context) {
    if (cancel.fired()) return reject(kCoachCancelled);
    auto contract = fetch_coach_context_contract(deps, origin, call.token, client_session_id, &cancel);
    if (cancel.fired()) return reject(kCoachCancelled);
    if (!contract) {
      call.send_event(error_message(kCoachContextNotStarted));
      return reject(kCoachContextNotStarted);
    }
    auto size = compact_json_length(body);
    if (!size) return reject(kCoachInvalidRequest);
    // A body of exactly 4,194,304 bytes still goes inline. Above that the upload changes `body` in
    // place and sets the deadline, which from then on also limits the POST and the recovery.
    if (*size > kInlineBodyLimit) {
      runtime::SteadyTime deadline;
      auto uploaded = upload_coach_context(deps, {origin, call.token, client_session_id}, body, cancel, deadline);
      call.deadline = deadline;
      if (uploaded.kind == UploadResult::Kind::cancelled) return reject(kCoachCancelled);
      if (uploaded.kind == UploadResult::Kind::failed) {
        call.send_event(error_message(kCoachServiceUnavailable));
        return reject(kCoachServiceUnavailable);
      }
    }
  }
  // The body is written once; a re-send reuses the text.
  try {
    // dump throws on text that is not valid UTF-8; such a question is refused before anything is
    // posted.
    call.body_text = body.dump();
  } catch (const std::exception&) {
    return reject(kCoachInvalidRequest);
  }
  // Frees the JSON tree for the length of the stream; only the text is needed now.
  body = nullptr;

  RecoveryInput recovery{origin, q.client_request_id, call.token, client_session_id, false, full_context, call.deadline};
  bool resent = false;
  // Runs at most twice. If the first POST breaks off and the poll finds 404, a plain question goes
  // round again with `resent` set; if that one breaks off too, resend_forbidden turns another 404
  // into unavailable.
  for (;;) {
    SendResult sent = call.post();
    bool resend_counts_as_unavailable = false;
    switch (sent.end) {
      case SendEnd::done:
        return {};
      case SendEnd::failed:
        return reject(sent.code);
      case SendEnd::cancelled:
        return reject(kCoachCancelled);
      case SendEnd::backend_status:
        // A 409 on the second POST is not shown as an error: the status poll is asked for the
        // outcome of the request instead. On the first POST it is an ordinary backend error.
        if (sent.status == 409 && resent) {
          resend_counts_as_unavailable = true;
          break;
        } else {
          std::string code = coach_error_code(sent.status, sent.error_body);
          warn_with("coach_transport category=backend_status", "status", std::to_string(sent.status));
          call.send_event(error_message(code));
          return reject(code);
        }
      case SendEnd::before_headers:
      case SendEnd::broken_before_chunk:
        break;
    }
    recovery.resend_forbidden = resent;
    RecoveryOutcome outcome = coach_recovery(deps, recovery, cancel);
    switch (outcome.kind) {
      case RecoveryOutcome::Kind::completed:
        // The recovered answer goes out whole as one chunk; recovery is only reached when no
        // earlier chunk was sent.
        call.send_event(chunk_message(outcome.answer));
        call.send_event(done_message());
        return {};
      case RecoveryOutcome::Kind::resend:
        // `continue` goes to the outer loop, not the switch. The test on `resent` keeps that loop
        // bounded whatever the poll returns.
        if (!resend_counts_as_unavailable && !resent) {
          resent = true;
          continue;
        }
        [[fallthrough]];
      case RecoveryOutcome::Kind::unavailable:
        call.send_event(error_message(kCoachServiceUnavailable));
        return reject(kCoachServiceUnavailable);
      case RecoveryOutcome::Kind::cancelled:
        return reject(kCoachCancelled);
    }
  }
}

}  // namespace virel::coach
