/*
 * Uploads a meeting's local recovery journal and deletes it only once the service has confirmed
 * the finish or reports the meeting gone. A run refuses a meeting whose capture is still busy,
 * takes a session grant, opens the journal and reads the server's record. It then either takes the
 * legacy finish or aligns the clear revision, uploads in batches and verifies. The journal's mutex
 * is held for copies and local changes, not during requests, and the session is checked again
 * before steps that depend on it. Errors return early and leave the journal for a later run.
 */
#include "meeting/recovery_finalize.hpp"

#include <filesystem>
#include <system_error>

#include "meeting/recovery_upload.hpp"
#include "meeting/start_state.hpp"
#include "runtime/log.hpp"

namespace virel::meeting {

namespace {

constexpr const char* kTarget = "virel_assistant_lib::meeting_recovery";

// Gives a date only for a record that is already finished; for an active meeting the later
// verification then has no end date to hold the service to.
std::optional<RecoveryInstant> finished_end(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto status = record.find("status");
  if (status == record.end() || !status->is_string() || status->get<std::string>() != "finished") return std::nullopt;
  auto end = record.find("ended_at");
  if (end == record.end() || !end->is_string()) return std::nullopt;
  return parse_recovery_instant(end->get_ref<const std::string&>());
}

void warn_deleted(const std::string& meeting_id, std::size_t events) {
  log::Field fields[] = {{"meeting_id", meeting_id}, {"dropped_events", std::to_string(events)}};
  log::write(log::Level::warn, kTarget, "meeting deleted at the service: local recovery journal removed", fields);
}

}  // namespace

nlohmann::ordered_json capture_status_json(const core::CaptureStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["running"] = s.running;
  j["mic_ok"] = s.mic_ok;
  j["loopback_ok"] = s.loopback_ok;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["issue_code"] = s.issue_code ? nlohmann::ordered_json(*s.issue_code) : nlohmann::ordered_json(nullptr);
  return j;
}

// Remembers which capture generation the meeting is draining under. The pair is taken before the
// slow work, so that clearing the issue later can tell whether the state still belongs to the same
// capture.
PersistenceMatch current_meeting_matches(core::AppState& state, const std::string& meeting_id) {
  return state.with([&](core::AppStateFields& f) {
    if (f.drain_owner && f.drain_owner->first == meeting_id) return PersistenceMatch{true, f.drain_owner->second};
    return PersistenceMatch{};
  });
}

Result<bool> recovery_journal_exists(const LifecycleServices& svc, const std::string& owner,
                                     const std::string& meeting_id) {
  // The id becomes a file name below, so its form is checked before a path is built.
  if (!is_recovery_meeting_id(meeting_id)) return fail("invalid recovery meeting");
  auto dir = recovery_journal_dir(svc.app_data_dir, owner);
  if (!dir) return fail(dir.error());
  // An open journal whose file has vanished still holds the meeting: the next reopening writes it
  // out again. Treating it as absent would finish the meeting without its words.
  if (svc.registry->is_open(recovery_owner_hash(owner), meeting_id)) return true;
  std::error_code ec;
  bool exists = std::filesystem::exists(*dir / (meeting_id + ".journal"), ec);
  // A failed lookup must not read as "no journal", because the caller takes absence as nothing
  // left to upload.
  if (ec) return fail("check recovery journal: " + ec.message());
  return exists;
}

// Returns a reason when the journal cannot be used, either from the error text or from the entry
// on disk. An empty result means neither shows a lasting cause. The file is not touched. The
// notice key includes the reason, so a new reason for the same journal counts as a separate
// notice.
std::optional<std::string> set_aside_unopenable_journal(const LifecycleServices& svc, const std::string& owner,
                                                        const std::string& meeting_id, const std::string& open_error) {
  std::optional<std::string> reason;
  if (is_permanent_journal_error(open_error)) {
    reason = open_error;
  } else if (auto dir = recovery_journal_dir(svc.app_data_dir, owner)) {
    reason = unusable_journal_entry(*dir / (meeting_id + ".journal"));
  }
  if (!reason) return std::nullopt;
  if (svc.registry->first_notice("set aside:" + recovery_owner_hash(owner) + "/" + meeting_id + ":" + *reason)) {
    log::Field fields[] = {{"meeting_id", meeting_id}, {"reason", *reason}};
    log::write(log::Level::warn, kTarget, "recovery journal cannot be opened: set aside, left in place", fields);
  }
  return reason;
}

// Matches by prefix, since some messages carry detail after the fixed text, as "parse JSON: "
// does. The texts must stay equal to those the journal code returns: a message reworded there
// would no longer count as permanent here.
bool is_permanent_journal_error(std::string_view error) {
  static constexpr std::string_view kPermanent[] = {
      "recovery journal authentication failed", "invalid recovery journal record", "recovery journal exceeds its size limit",
      "invalid recovery key size",              "invalid recovery key",            "parse JSON: ",
      "conflicting recovery event",             "invalid recovery channel",        "invalid recovery record type",
      "invalid recovery stream",                "invalid recovery tokens",         "missing recovery stream",
      "transcript was cleared while recovering", "missing compacted",              "recovery record exceeds its size limit",
  };
  for (auto text : kPermanent)
    if (error.starts_with(text)) return true;
  return false;
}

// Runs under the AppState lock and changes nothing unless the state still belongs to the matched
// capture and that capture is at rest. If the match holds generation 7 and a new capture has made
// it 8, the newer one's flags stay as they are. A status comes back only when the displayed issue
// was the persistence failure, so other errors are neither erased nor announced again.
std::optional<core::CaptureStatus> clear_persistence_issue(core::AppStateFields& f, const std::string& meeting_id,
                                                          const PersistenceMatch& match) {
  if (!match.matched || f.capture_generation != match.generation) return std::nullopt;
  if (!f.drain_owner || f.drain_owner->first != meeting_id || f.drain_owner->second != match.generation)
    return std::nullopt;
  if (f.running || f.capture_transition || !f.persistence_waits.empty()) return std::nullopt;
  f.persistence_failed = false;
  f.drain_owner.reset();
  if (f.issue_code != "stt_persistence_failed") return std::nullopt;
  f.error.reset();
  f.issue_code.reset();
  f.running = f.mic_ok = f.loopback_ok = false;
  return f.capture_status();
}

Status remove_recovery_journal(const LifecycleServices& svc, const std::string& owner, const std::string& meeting_id,
                               const PersistenceMatch& match) {
  if (!is_recovery_meeting_id(meeting_id)) return fail("invalid recovery meeting");
  auto dir = recovery_journal_dir(svc.app_data_dir, owner);
  if (!dir) return fail(dir.error());
  const std::filesystem::path path = *dir / (meeting_id + ".journal");
  // The file goes first: if removal fails, the persistence issue stays visible, because the words
  // are still only local.
  if (auto removed = svc.registry->remove_journal(recovery_owner_hash(owner), meeting_id, path); !removed)
    return removed;
  auto changed = svc.state->with([&](core::AppStateFields& f) { return clear_persistence_issue(f, meeting_id, match); });
  // Emitted after `with` has returned, so event handlers do not run under the state lock.
  if (changed && svc.emit) svc.emit("capture-status", capture_status_json(*changed));
  return {};
}

// Brings the journal to the server's clear revision before an upload. Equal revisions change
// nothing. A local "T1" against a server null is an error, as a clear cannot be undone; a local
// "T1" or none against a server "T2" resets the journal to "T2".
Status check_clear_revision(SharedRecoveryJournal& shared, const Json& record) {
  auto server = server_clear_revision(record);
  if (!server) return fail(server.error());
  std::lock_guard guard(shared.mutex);
  auto& journal = shared.journal;
  if (same_clear_revision(journal.meeting_state.clear_revision, *server)) return {};
  if (journal.meeting_state.clear_revision && !*server) return fail("server clear revision regressed");
  return reset_journal_after_ack(journal, *server);
}

Status finalize_meeting_recovery(const LifecycleServices& svc, const std::string& meeting_id, bool finish,
                                 std::shared_ptr<http::CancelToken> cancel) {
  // Held for the whole run, network requests included, so finishes follow one another. A caller
  // that already has the lock calls the _locked form.
  std::lock_guard lock(svc.registry->finalization_lock());
  return finalize_meeting_recovery_locked(svc, meeting_id, finish, std::move(cancel));
}

Status finalize_meeting_recovery_locked(const LifecycleServices& svc, const std::string& meeting_id, bool finish,
                                        std::shared_ptr<http::CancelToken> cancel) {
  // The finish task therefore has to release the meeting from this set before it comes here.
  if (svc.finishing && svc.finishing->contains(meeting_id)) return fail("local capture is still draining");
  bool active = svc.state->with([&](core::AppStateFields& f) {
    return f.current_meeting_id == meeting_id &&
           (f.running || f.capture_started || f.capture_transition || !f.persistence_waits.empty());
  });
  if (active) return fail("local capture is still active");
  const PersistenceMatch match = current_meeting_matches(*svc.state, meeting_id);
  auto grant = svc.session_grant();
  if (!grant) return fail("recovery authorization unavailable");
  const std::string& owner = grant->owner;
  // Compares owner and generation with the grant. It is asked again after slow requests, so that a
  // journal is not uploaded or removed under a session that has since changed.
  auto still = [&] { return svc.session_still_current(owner, grant->generation); };

  auto exists = recovery_journal_exists(svc, owner, meeting_id);
  if (!exists) return fail(exists.error());
  // Success here means only that nothing is stored locally: no finish request was sent and no
  // "meeting-finished" event follows.
  if (!*exists) return {};
  auto opened = svc.registry->open(owner, meeting_id);
  if (!opened) return fail(opened.error());
  SharedRecoveryJournal& shared = **opened;
  {
    std::lock_guard guard(shared.mutex);
    // A journal that is not idle gets one reopening here; if it is not idle at the later check,
    // the upload is refused.
    if (!shared.journal.idle()) {
      if (auto reopened = reopen_recovery_journal(shared.journal); !reopened) return fail(reopened.error());
    }
  }

  RecoveryHttp http = svc.http;
  http.cancel = cancel;
  const MeetingEndpoint endpoint{meeting_base_url(svc.backend_origin(), meeting_id), grant->token};
  RecoveryMeetingState copy;
  {
    std::lock_guard guard(shared.mutex);
    copy = shared.journal.meeting_state;
  }

  auto readback = meeting_readback(http, endpoint);
  if (!readback) return fail(readback.error());
  bool nothing_to_upload = readback->not_found;
  if (!nothing_to_upload) {
    if (!still()) return fail("recovery session changed");
    if (copy.capture_v2_seen) {
      // Such a journal depends on clear revisions, so a record without the field, even a null one,
      // cannot be uploaded against.
      if (!readback->record.is_object() || !readback->record.contains("content_cleared_at"))
        return fail("server recovery capability unavailable");
    } else {
      // This branch finishes the meeting without uploading events and then drops the journal, so
      // it is closed to callers that only want to upload.
      if (!finish) return fail("legacy capture requires strict finalization");
      if (auto legacy = check_finished_timestamps(http, endpoint, copy.duration_sec, readback->record, true); !legacy)
        return fail(legacy.error());
      if (!still()) return fail("recovery session changed");
      nothing_to_upload = true;
    }
  }
  if (!still()) return fail("recovery session changed");
  if (nothing_to_upload) {
    if (readback->not_found) warn_deleted(meeting_id, copy.events.size());
    if (auto removed = remove_recovery_journal(svc, owner, meeting_id, match); !removed) return removed;
    // The journal is removed whether or not a finish was asked for, but the event goes out only
    // for a finish.
    if (finish && svc.emit) svc.emit("meeting-finished", nullptr);
    return {};
  }

  // Read before anything is sent, so that the verification can tell if the upload moved the end of
  // an already finished meeting.
  const std::optional<RecoveryInstant> expected_end = finished_end(readback->record);
  // Must precede the copy below: a reset changes the journal's state, and the earlier copy would
  // still hold the events from before the clear.
  if (auto aligned = check_clear_revision(shared, readback->record); !aligned) return aligned;
  std::vector<Json> sorted;
  {
    std::lock_guard guard(shared.mutex);
    if (!shared.journal.idle()) return fail("recovery journal is not durable");
    copy = shared.journal.meeting_state;
    sorted = sort_transcript_events(copy);
  }

  const std::string url = endpoint.base + "/recovery";
  // Sends no tokens and no finish; it is made for the closed stream ids in its answer, which
  // `upload_events` needs to prepare the events.
  auto preflight = http.request("POST", url, endpoint.token,
                                recovery_upload_body(copy.duration_sec, copy.clear_revision, false,
                                                     nlohmann::ordered_json::array()));
  if (!preflight) return fail(preflight.error());
  if (!preflight->ok()) return fail("recovery preflight returned HTTP " + std::to_string(preflight->status));
  auto proof = http::parse_json_body(*preflight);
  if (!proof) return fail(proof.error());
  auto closed_ids = proof->is_object() ? proof->find("closed_stream_ids") : proof->end();
  if (!proof->is_object() || closed_ids == proof->end() || !closed_ids->is_array())
    return fail("stream closure proof missing");
  std::set<std::string, std::less<>> closed;
  for (const auto& id : *closed_ids)
    if (id.is_string()) closed.insert(id.get<std::string>());

  // Nothing from here to the removal writes to the journal. If batch 2 of 3 fails, the whole
  // journal remains and the next run starts again from the first batch.
  const auto batches = build_recovery_batches(upload_events(sorted, closed));
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (!still()) return fail("recovery session changed");
    // The finish flag rides on the last batch alone: three batches carry false, false, true. The
    // service is thus not asked to finish before the earlier words are acknowledged.
    const bool finish_this = finish && i + 1 == batches.size();
    auto answer = http.request("POST", url, endpoint.token,
                               recovery_upload_body(copy.duration_sec, copy.clear_revision, finish_this, batches[i]));
    if (!answer) return fail(answer.error());
    if (answer->status == 404) {
      auto again = meeting_readback(http, endpoint);
      // Only a confirmed deletion under the same session drops the journal; a failed readback or
      // an existing meeting ends in the error below.
      if (again && again->not_found && still()) {
        warn_deleted(meeting_id, copy.events.size());
        return remove_recovery_journal(svc, owner, meeting_id, match);
      }
      return fail("recovery returned HTTP 404");
    }
    if (!answer->ok()) return fail("recovery returned HTTP " + std::to_string(answer->status));
    auto ack = http::parse_json_body(*answer);
    if (!ack) return fail(ack.error());
    auto accepted = ack->is_object() ? ack->find("accepted_event_ids") : ack->end();
    if (!ack->is_object() || accepted == ack->end() || !accepted->is_array()) return fail("recovery acknowledgement missing");
    // Every event sent must come back by id, while extra ids in the answer are ignored. An event
    // without an id is looked up as null, so it passes only if the answer lists a null.
    for (const auto& event : batches[i]) {
      Json id = event.contains("event_id") ? Json(event["event_id"]) : Json(nullptr);
      bool found = false;
      for (const auto& a : *accepted) {
        if (a == id) {
          found = true;
          break;
        }
      }
      if (!found) return fail("recovery acknowledgement incomplete");
    }
    if (finish_this) {
      auto finished = ack->find("finished");
      if (finished == ack->end() || !finished->is_boolean() || !finished->get<bool>())
        return fail("meeting finalization not acknowledged");
    }
  }
  if (finish) {
    // The acknowledgement alone does not allow the removal: the record must also show the finish,
    // the duration and any earlier end date.
    if (auto verified = verify_meeting_finished(http, endpoint, expected_end, copy.duration_sec); !verified)
      return verified;
  }
  if (!still()) return fail("recovery session changed");
  // Without `finish` the journal stays, even though the service has accepted its events, and a
  // later finishing run removes it.
  if (finish) {
    if (auto removed = remove_recovery_journal(svc, owner, meeting_id, match); !removed) return removed;
    if (svc.emit) svc.emit("meeting-finished", nullptr);
  }
  return {};
}

}  // namespace virel::meeting
