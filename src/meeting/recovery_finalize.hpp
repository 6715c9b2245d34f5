// Bringing a meeting's journal to the service and then deleting it: readback, alignment with the
// service's clear revision, the preflight (which streams the service already holds), the upload in
// bounded batches, the finish in the last batch, the verification by a second readback, the removal
// of the journal and `meeting-finished`.
//
// One finalisation runs at a time in the process (the registry's finalisation lock, held across the
// requests). An error never deletes or changes the journal except through the reset to a newer
// clear revision of the service, so a failed finalisation can simply run again.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meeting/lifecycle_services.hpp"
#include "runtime/http_client.hpp"

namespace virel::meeting {

// Whether the capture's drain owner (the meeting whose transcript verdict the status reports) is
// this meeting, and the capture generation stored with it.
struct PersistenceMatch {
  bool matched = false;
  std::uint64_t generation = 0;
};
PersistenceMatch current_meeting_matches(core::AppState& state, const std::string& meeting_id);

// Whether "<meeting_id>.journal" exists in the owner's folder, or the journal is open in this
// process (its file may have vanished; the open journal still holds the meeting); "invalid recovery
// meeting" for ids that are not UUID text.
Result<bool> recovery_journal_exists(const LifecycleServices& svc, const std::string& owner,
                                     const std::string& meeting_id);

// Journal errors that no retry can cure (damaged or foreign content, a key that does not fit).
bool is_permanent_journal_error(std::string_view error);

// After `open_error` from opening a journal entry: when the entry can never be opened (its content
// is not a journal of this key, or it is a folder, not a regular file or not ours to open), a
// warning names the meeting and the reason (once per process run) and the reason is returned; the
// caller then passes the entry by. The entry is left in place: its data may still be recoverable.
// Nothing for failures that may pass.
std::optional<std::string> set_aside_unopenable_journal(const LifecycleServices& svc, const std::string& owner,
                                                        const std::string& meeting_id, const std::string& open_error);

// The capture-status part of a removal; the new status when it changed. Call under the lock.
std::optional<core::CaptureStatus> clear_persistence_issue(core::AppStateFields& f, const std::string& meeting_id,
                                                          const PersistenceMatch& match);

// Deletes the journal file and its registry entry, then clears the capture's persistence issue.
Status remove_recovery_journal(const LifecycleServices& svc, const std::string& owner, const std::string& meeting_id,
                               const PersistenceMatch& match);

// Aligns the journal with the service's revision (a reset when the service cleared since).
Status check_clear_revision(SharedRecoveryJournal& journal, const Json& record);

// The whole protocol. `finish` false uploads without finishing and keeps the journal. The lock is
// taken inside; `cancel` (optional) abandons the request in flight.
Status finalize_meeting_recovery(const LifecycleServices& svc, const std::string& meeting_id, bool finish,
                                 std::shared_ptr<http::CancelToken> cancel = {});

// The same with the finalisation lock already held by the caller.
Status finalize_meeting_recovery_locked(const LifecycleServices& svc, const std::string& meeting_id, bool finish,
                                        std::shared_ptr<http::CancelToken> cancel);

}  // namespace virel::meeting
