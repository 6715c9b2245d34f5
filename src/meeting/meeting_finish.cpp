/*
 * Brings meetings to their end: their journals are handed to the service and removed, and the
 * shared state is released. After a capture stop, the background task waits for the transcript
 * writes, publishes the outcome, then tries the fast finish and falls back to the full recovery. A
 * finish asked for by the user first claims the meeting through `meeting_finishing`, then writes a
 * checkpoint, and from there a v2 journal and a legacy one take different routes. Clearing resets
 * the journal after the service has agreed, and the hand-off works through the owner's leftover
 * journals. Where the finalisation lock and a journal's mutex are both held, the lock is taken
 * first.
 */
#include "meeting/meeting_finish.hpp"

#include "audio/capture_status.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "meeting/recovery_finalize.hpp"
#include "meeting/start_state.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/log.hpp"
#include "auth/http_text.hpp"
#include "runtime/utf8.hpp"

namespace virel::meeting {

namespace {

constexpr const char* kHomeTarget = "virel_assistant_lib::home_commands";
constexpr const char* kRecoveryTarget = "virel_assistant_lib::meeting_recovery";

// Blocks until the wait resolves. An empty future, an error status and an abandoned promise all
// count as failure, so a lost transcript write is not taken for a saved one.
bool wait_succeeded(const std::shared_future<Status>& wait) {
  try {
    return wait.valid() && wait.get().has_value();
  } catch (...) {
    return false;  // dropped without a value
  }
}

Status emit(const LifecycleServices& svc, const std::string& event, const nlohmann::ordered_json& payload) {
  return svc.emit(event, payload);
}

}  // namespace

// The short route for a journal that is idle and carries a finish intent. Any check that fails
// returns before the journal is removed, which leaves it for the full recovery that the finish
// task runs next.
Status fast_finish_meeting(const LifecycleServices& svc, const std::string& meeting_id) {
  std::lock_guard lock(svc.registry->finalization_lock());
  if (svc.finishing && svc.finishing->contains(meeting_id)) return fail("local capture is still draining");
  const PersistenceMatch match = current_meeting_matches(*svc.state, meeting_id);
  auto grant = svc.session_grant();
  if (!grant) return fail("recovery authorization unavailable");
  auto exists = recovery_journal_exists(svc, grant->owner, meeting_id);
  if (!exists) return fail(exists.error());
  // Without a journal there is nothing left to hand over: success, and no event is sent.
  if (!*exists) return {};
  auto journal = svc.registry->open(grant->owner, meeting_id);
  if (!journal) return fail(journal.error());
  RecoveryMeetingState copy;
  {
    std::lock_guard guard((*journal)->mutex);
    const auto& j = (*journal)->journal;
    if (!j.idle() || !j.meeting_state.finish_requested) return fail("durable finish intent unavailable");
    // Copied so that the journal's mutex is free during the network requests below.
    copy = j.meeting_state;
  }
  if (!copy.capture_v2_seen) return fail("capture recovery capability unavailable");
  const MeetingEndpoint endpoint{meeting_base_url(svc.backend_origin(), meeting_id), grant->token};
  auto readback = meeting_readback(svc.http, endpoint);
  if (!readback) return fail(readback.error());
  // When the service does not know the meeting, nothing is posted and the code goes straight to
  // removing the journal.
  if (!readback->not_found) {
    auto revision = server_clear_revision(readback->record);
    if (!revision) return fail(revision.error());
    // The journal's contents belong to one clear revision. If the server holds another, the fast
    // route stops before anything is posted.
    if (!same_clear_revision(*revision, copy.clear_revision)) return fail("server clear revision changed");
    const Json& record = readback->record;
    const std::string status = record.value("status", std::string());
    std::optional<RecoveryInstant> expected_end;
    // A meeting the service already holds as finished must have usable timestamps, and its end is
    // passed on as the expected one. For an active meeting `expected_end` stays empty.
    if (status == "finished") {
      if (!finished_span_seconds(record)) return fail("finished meeting timestamps unavailable");
      expected_end = parse_recovery_instant(record.value("ended_at", std::string()));
      if (!expected_end) return fail("finished meeting end date unavailable");
    } else if (status != "active") {
      return fail("meeting state unavailable");
    }
    if (auto done = post_recovery_and_finish(svc.http, endpoint, copy.clear_revision, copy.duration_sec,
                                             copy.duration_sec, expected_end, false);
        !done)
      return done;
  }
  // The requests take time in which the user may sign out or switch accounts; the journal is
  // removed only while the grant that was used still holds.
  if (!svc.session_still_current(grant->owner, grant->generation)) return fail("recovery session changed");
  if (auto removed = remove_recovery_journal(svc, grant->owner, meeting_id, match); !removed) return removed;
  emit(svc, "meeting-finished", nullptr);
  return {};
}

void meeting_finish_task(const LifecycleServices& svc, FinishTaskInput input) {
  bool failed = false;
  // Each wait is awaited even after one has failed, so none is still pending when the outcome is
  // published.
  for (const auto& wait : input.persistence_waits)
    if (!wait_succeeded(wait)) failed = true;
  if (!failed) failed = input.earlier_failure;

  auto status = svc.state->with(
      [&](core::AppStateFields& f) { return audio::mark_transcript_persistence(f, input.capture_generation, failed); });
  if (status) emit(svc, "capture-status", capture_status_json(*status));
  // Must precede the finish below, because fast_finish_meeting refuses a meeting that is still in
  // the set. It also runs when a newer capture exists, or the old meeting would stay blocked.
  if (svc.finishing) svc.finishing->set(input.meeting_id, false);
  if (!status) return;  // a newer capture exists: the journal waits for the repair or the hand-off
  // After a failed transcript write the fast route is skipped and the full recovery runs directly.
  if (failed) {
    (void)finalize_meeting_recovery(svc, input.meeting_id, true);
    return;
  }
  if (auto fast = fast_finish_meeting(svc, input.meeting_id); !fast) {
    log::Field field{"error", fast.error()};
    log::write(log::Level::debug, kRecoveryTarget, "fast meeting finish failed; full recovery follows",
               std::span<const log::Field>(&field, 1));
    (void)finalize_meeting_recovery(svc, input.meeting_id, true);
  }
}

// The task owns its copies of the services and the input, since the caller may return first. The
// registry and the finishing set are plain pointers inside the services and must outlive the task.
void spawn_meeting_finish_task(LifecycleServices svc, FinishTaskInput input) {
  runtime::shared_runtime().spawn_blocking(
      [svc = std::move(svc), input = std::move(input)]() mutable { meeting_finish_task(svc, std::move(input)); });
}

void end_meeting_finish(core::AppStateFields& f, const std::string& meeting_id, bool succeeded) {
  f.meeting_finishing = false;
  // The claim is released either way, but the rest is cleared only on success and only if the same
  // meeting is still current; another one may have taken its place during the finish.
  if (!succeeded || f.current_meeting_id != meeting_id) return;
  f.current_meeting_id.reset();
  // While a capture is running, its error fields are its own and stay untouched.
  if (!f.running) {
    f.persistence_failed = false;
    f.error.reset();
    f.issue_code.reset();
    f.running = f.mic_ok = f.loopback_ok = false;
  }
}

namespace {

// Runs the finalisation for at most the finish window; past it the requests are cancelled so that
// the finalisation lets go of the lock at once. The journal keeps whatever was not confirmed.
void finalize_within_window(const LifecycleServices& svc, const std::string& meeting_id) {
  auto cancel = std::make_shared<http::CancelToken>();
  auto done = std::make_shared<std::promise<void>>();
  // Unlike a future from std::async, this one does not block when destroyed, so the function can
  // return while the thread is still at work.
  auto finished = done->get_future();
  // The detached thread may outlive this call, so it copies the services and the id and shares the
  // token and the promise; nothing refers to this stack frame.
  std::thread([svc, meeting_id, cancel, done] {
    (void)finalize_meeting_recovery(svc, meeting_id, true, cancel);
    done->set_value();
  }).detach();
  if (finished.wait_for(kFinishWindow) != std::future_status::ready) cancel->cancel();
}

// The two events are independent: a failure to send the first does not hold back the second.
void emit_finished(const LifecycleServices& svc, const std::string& meeting_id, bool open_detail, bool log_failures) {
  if (auto sent = emit(svc, "meeting-finished", nullptr); !sent && log_failures)
    log::emit_with(log::Level::warn, kHomeTarget, {log::field("error", sent.error())},
                   "finish_current_meeting: emit('meeting-finished') failed");
  if (!open_detail) return;
  if (auto sent = emit(svc, "open-meeting", meeting_id); !sent && log_failures)
    log::emit_with(log::Level::warn, kHomeTarget, {log::field("error", sent.error())},
                   "finish_current_meeting: emit('open-meeting') failed");
}

}  // namespace

Status finish_current_meeting(const LifecycleServices& svc, std::optional<std::uint32_t> duration_sec,
                              bool open_detail) {
  std::optional<std::string> meeting_id;
  std::shared_ptr<core::Notifier> wake;
  bool busy = false;
  // Checking and claiming happen in one access to the state, so of two simultaneous finishes one
  // gets the meeting and the other is told it is busy.
  svc.state->with([&](core::AppStateFields& f) {
    if (f.meeting_finishing) {
      busy = true;
      return;
    }
    if (f.current_meeting_id) {
      meeting_id = f.current_meeting_id;
      f.meeting_finishing = true;
    } else if (f.pending_start) {
      // No meeting exists yet but a start is pending: finishing then means cancelling that start.
      // Its waiters are woken later, outside the state access.
      f.pending_start.reset();
      f.pending_autostart.reset();
      wake = f.meeting_change;
    }
  });
  if (busy) return fail("Завершение встречи уже выполняется");
  if (!meeting_id) {
    if (wake) wake->notify_waiters();
    return {};
  }
  const PersistenceMatch match = current_meeting_matches(*svc.state, *meeting_id);
  // Recording has to be stopped first. The claim is given back here, or the next attempt would be
  // refused as already in progress.
  bool running = svc.state->with([&](core::AppStateFields& f) {
    if (!f.running) return false;
    f.meeting_finishing = false;
    return true;
  });
  if (running) return fail("Сначала остановите запись встречи");

  // Common exit for the journal steps: it releases the claim and replaces the actual cause with
  // one user text.
  auto unconfirmed = [&] {
    svc.state->with([](core::AppStateFields& f) { f.meeting_finishing = false; });
    return fail("Сохранение последних реплик ещё не подтверждено");
  };
  bool capture_v2 = false;
  bool has_journal = false;
  std::uint32_t legacy_duration = 0;
  std::optional<std::string> owner;
  {
    std::lock_guard lock(svc.registry->finalization_lock());
    auto who = svc.session_owner();
    if (!who || !is_recovery_meeting_id(*meeting_id)) return unconfirmed();
    owner = *who;
    auto exists = recovery_journal_exists(svc, *who, *meeting_id);
    if (!exists) return unconfirmed();
    if (*exists) {
      auto journal = svc.registry->open(*who, *meeting_id);
      if (!journal) return unconfirmed();
      std::lock_guard guard((*journal)->mutex);
      auto& j = (*journal)->journal;
      if (!j.idle()) return unconfirmed();  // "durable journal unavailable"
      capture_v2 = j.meeting_state.capture_v2_seen;
      Json record = Json::object();
      record["duration_sec"] = duration_sec.value_or(0);
      // The finish intent is written only for a v2 journal. A legacy journal gets a plain
      // checkpoint, as its finish counts only after the service confirms it.
      if (capture_v2) record["finish_requested"] = true;
      record["type"] = "checkpoint";
      if (!append_recovery_record(j, record)) return unconfirmed();
      legacy_duration = j.meeting_state.duration_sec;
      has_journal = true;
    }
  }

  // Both locks were released with the block above. The finalisation runs on another thread, and
  // holding them here could leave it waiting until the window ends.
  if (capture_v2) {
    finalize_within_window(svc, *meeting_id);
    // The meeting is closed locally even if the window ran out, because the journal already
    // carries the finish intent and can be finalised later.
    svc.state->with([&](core::AppStateFields& f) {
      end_meeting_finish(f, *meeting_id, true);
      f.meeting_finished = true;
    });
    if (svc.sync_tray_recording) svc.sync_tray_recording(false);
    emit_finished(svc, *meeting_id, open_detail, false);
    return {};
  }

  // A legacy journal or none: closed locally only once the service confirms the finish.
  std::optional<std::uint32_t> duration = duration_sec;
  // The longer duration wins: a journal at 120 s and a caller at 95 s give 120, and so does a
  // caller with no value. A journal at 0 leaves the caller's value as it is.
  if (has_journal && legacy_duration != 0)
    duration = duration_sec ? std::max(legacy_duration, *duration_sec) : legacy_duration;
  // Looked at again because a capture may have started or left writes pending since the claim. Any
  // of these signs gives the claim back and stops the finish.
  bool busy_capture = svc.state->with([](core::AppStateFields& f) {
    bool busy_now = f.running || f.capture_transition || !f.persistence_waits.empty() || f.persistence_failed;
    if (busy_now) f.meeting_finishing = false;
    return busy_now;
  });
  if (busy_capture) return fail("Сохранение последних реплик ещё не подтверждено");
  // Starts as success and stays so when the service does not know the meeting, which is then
  // closed locally as well.
  Status outcome;
  auto token = svc.access_token();
  if (!token) {
    outcome = fail(token.error());
  } else {
    const MeetingEndpoint endpoint{meeting_base_url(svc.backend_origin(), *meeting_id), *token};
    auto readback = meeting_readback(svc.http, endpoint);
    if (!readback) outcome = fail(readback.error());
    else if (!readback->not_found)
      outcome = check_finished_timestamps(svc.http, endpoint, duration, readback->record, true);
  }
  // On failure the meeting stays current and only the claim is released, so the user can try
  // again.
  svc.state->with([&](core::AppStateFields& f) { end_meeting_finish(f, *meeting_id, outcome.has_value()); });
  if (!outcome) return outcome;
  if (owner) (void)remove_recovery_journal(svc, *owner, *meeting_id, match);
  if (svc.sync_tray_recording) svc.sync_tray_recording(false);
  emit_finished(svc, *meeting_id, open_detail, true);
  return {};
}

// The service is cleared first and the journal only after its answer. If no attempt succeeds, the
// local record stays whole.
Result<std::uint32_t> clear_current_meeting(const LifecycleServices& svc, std::string_view caller_label,
                                            std::uint32_t duration_sec) {
  if (caller_label != "main") return fail("overlay window only");
  auto meeting_id = svc.state->with([](core::AppStateFields& f) { return f.current_meeting_id; });
  if (!meeting_id) return fail("active meeting is unavailable");
  auto token = svc.access_token();
  if (!token) return fail(token.error());
  const std::string url = meeting_base_url(svc.backend_origin(), *meeting_id) + "/clear";
  nlohmann::ordered_json body{{"duration_sec", std::min(duration_sec, kClearDurationCap)}};

  std::string last_error;
  std::optional<std::uint32_t> answered;
  std::optional<std::string> revision;
  // Up to three attempts, with pauses of 300 ms and 600 ms between them. Answers of 503, 503 and
  // 200 succeed after 900 ms of pauses; a 404 ends the call at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) svc.clock->sleep_for(std::chrono::milliseconds(attempt == 1 ? 300 : 600));
    http::Request request = http::json_request("POST", url, body);
    request.headers.push_back({"Authorization", "Bearer " + *token});
    request.timeout = kClearRequestTimeout;
    auto response = svc.http.send(request);
    if (!response) {
      // Adds the prefix only where it is missing, so it does not appear twice.
      last_error = response.error().starts_with("network: ") ? response.error() : "network: " + response.error();
      continue;
    }
    if (!response->ok()) {
      std::string quoted;
      auth::push_chars_limited(quoted, auth::utf8_lossy(response->body), 200);
      last_error = "HTTP " + std::to_string(response->status) + ": " + quoted;
      const long s = response->status;
      // Timeouts, throttling and server errors may pass and are retried; any other refusal is
      // final.
      if (s == 408 || s == 429 || (s >= 500 && s <= 599)) continue;
      return fail(last_error);
    }
    // Parses without exceptions; a bad body becomes a discarded value. Each check relies on the
    // ones before it, so the object test must come before any field is looked up.
    auto parsed = nlohmann::json::parse(response->body, nullptr, false);
    std::string problem;
    if (parsed.is_discarded()) problem = "invalid JSON";
    else if (!parsed.is_object()) problem = "expected an object";
    else if (!parsed.contains("duration_sec") || !parsed["duration_sec"].is_number_integer() ||
             parsed["duration_sec"].get<std::int64_t>() < 0 || parsed["duration_sec"].get<std::int64_t>() > 4'294'967'295)
      problem = "missing or invalid field `duration_sec`";
    else if (parsed.contains("content_cleared_at") && !parsed["content_cleared_at"].is_null() &&
             !parsed["content_cleared_at"].is_string())
      problem = "invalid field `content_cleared_at`";
    // A malformed success answer is retried like a network failure, so the clear request may be
    // sent again.
    if (!problem.empty()) {
      last_error = "invalid clear response: " + problem;
      continue;
    }
    // The range check above guarantees that the value fits 32 bits.
    answered = static_cast<std::uint32_t>(parsed["duration_sec"].get<std::int64_t>());
    if (parsed.contains("content_cleared_at") && parsed["content_cleared_at"].is_string())
      revision = parsed["content_cleared_at"].get<std::string>();
    break;
  }
  if (!answered) return fail(last_error);

  // From here on the service has already cleared the meeting; an error means that the local
  // journal was not reset.
  auto journal = svc.registry->open_session(*meeting_id);
  if (!journal) return fail("Не удалось обновить локальное сохранение встречи");
  std::lock_guard guard((*journal)->mutex);
  if (!reset_journal_after_ack((*journal)->journal, revision)) return fail("Не удалось обновить локальное сохранение встречи");
  return *answered;
}

// Works through the signed-in owner's journals one by one. The first failure ends the walk and
// leaves the remaining journals for another call.
Status wait_recovery_handoff(const LifecycleServices& svc) {
  auto owner = svc.session_owner();
  if (!owner) return fail(owner.error());
  auto dir = recovery_journal_dir(svc.app_data_dir, *owner);
  if (!dir) return fail(dir.error());
  // The names are gathered before any work, because finalising can remove files from the folder
  // being listed.
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail("list " + dir->string() + ": " + ec.message());

  for (const auto& name : names) {
    constexpr std::string_view kSuffix = ".journal";
    if (!utf8::is_valid(name) || !name.ends_with(kSuffix)) continue;
    // For example "abc.journal" gives "abc", which must then pass the meeting id check; other
    // files in the folder are skipped.
    const std::string meeting_id = name.substr(0, name.size() - kSuffix.size());
    if (!is_recovery_meeting_id(meeting_id)) continue;

    // The limit is set anew for each meeting, so several draining ones can add up to a longer
    // wait.
    const auto deadline = svc.clock->now_steady() + kHandoffDrainLimit;
    while (svc.finishing && svc.finishing->contains(meeting_id)) {
      if (svc.clock->now_steady() >= deadline) return fail("local capture is still draining");
      svc.clock->sleep_for(kHandoffPoll);
    }
    // The wait above and earlier finalisations take time, so the owner is compared again before
    // this journal is touched.
    auto again = svc.session_owner();
    if (!again || *again != *owner) return fail("recovery session changed");
    auto exists = recovery_journal_exists(svc, *owner, meeting_id);
    if (!exists) return fail(exists.error());
    // The list may be out of date: a journal finished in the meantime is simply passed over.
    if (!*exists) continue;
    auto journal = svc.registry->open(*owner, meeting_id);
    if (!journal) {
      // An entry that can never be opened must not hold every new meeting back; it stays on disk.
      if (set_aside_unopenable_journal(svc, *owner, meeting_id, journal.error())) continue;
      return fail(journal.error());
    }
    bool finish_requested = false;
    {
      std::lock_guard guard((*journal)->mutex);
      finish_requested = (*journal)->journal.meeting_state.finish_requested;
    }
    auto current = svc.state->with([](core::AppStateFields& f) { return f.current_meeting_id; });
    // The current meeting without a finish intent is still in progress and must not be closed. Any
    // other meeting is finalised even without that intent.
    if (!finish_requested && current == meeting_id) continue;
    if (auto done = finalize_meeting_recovery(svc, meeting_id, true); !done) return done;
  }
  return {};
}

}  // namespace virel::meeting
