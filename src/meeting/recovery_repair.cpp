/*
 * Brings recovery journals back in order and delivers them, in a pass repeated on a background
 * thread. Each pass first mends the journals already open in memory, then lists the session
 * owner's folder, turns complete left-over snapshots back into journals and hands each journal to
 * finalisation unless its meeting is still being captured or finished. A journal that fails is
 * skipped and met again on the next pass. Purging an owner's local data takes the same
 * finalisation lock as the in-memory step, so those two never overlap.
 */
#include "meeting/recovery_repair.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "meeting/recovery_finalize.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace virel::meeting {

namespace {

constexpr const char* kTarget = "virel_assistant_lib::meeting_recovery_runtime";

// Being the current meeting is not enough: after a capture has stopped, a meeting can remain
// current with all three flags false.
bool capture_of(const core::AppStateFields& f, std::string_view meeting_id) {
  return f.current_meeting_id == meeting_id && (f.running || f.capture_transition || f.capture_started);
}

void registry_pass(const LifecycleServices& svc) {
  std::lock_guard lock(svc.registry->finalization_lock());
  for (const auto& [key, journal] : svc.registry->entries()) {
    auto slash = key.find('/');
    if (slash == std::string::npos) continue;
    const std::string owner_hash = key.substr(0, slash);
    const std::string meeting_id = key.substr(slash + 1);
    if (svc.registry->owner_deleted(owner_hash)) continue;
    if (svc.finishing && svc.finishing->contains(meeting_id)) continue;
    if (svc.state->with([&](core::AppStateFields& f) { return capture_of(f, meeting_id); })) continue;
    Status repaired;
    {
      std::lock_guard guard(journal->mutex);
      // This lock must end with the block. rewrite_vanished_journal() takes the registry lock and
      // then this same mutex, so calling it from inside would deadlock.
      if (!journal->journal.idle()) repaired = reopen_recovery_journal(journal->journal);
    }
    // An idle journal whose file vanished would only notice at its next append; until the file is
    // written again its meeting lives in memory alone.
    if (repaired) repaired = svc.registry->rewrite_vanished_journal(key, journal);
    if (!repaired) {
      log::Field field{"error", repaired.error()};
      log::write(log::Level::warn, kTarget, "local recovery journal repair failed", std::span<const log::Field>(&field, 1));
    }
  }
}

enum class Decision { skip, finish, upload_only };

void directory_pass(const LifecycleServices& svc) {
  auto owner = svc.session_owner();
  if (!owner) return;
  auto dir = recovery_journal_dir(svc.app_data_dir, *owner);
  if (!dir) return;
  constexpr std::string_view kSuffix = ".journal";
  std::vector<std::string> names;
  std::error_code ec;
  // The names are gathered before anything is handled, because the steps below rename and delete
  // files in this very folder. An error while listing ends the loop, and the partial list is
  // dropped.
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return;
  // A compaction or reset killed before its rename, with the journal itself gone since: a complete
  // snapshot becomes the journal again and is handled below like any other.
  std::set<std::string> restored;
  for (const auto& name : names) {
    auto meeting_id = journal_temporary_meeting(name);
    if (!meeting_id || !utf8::is_valid(name) || !is_recovery_meeting_id(*meeting_id) || restored.contains(*meeting_id))
      continue;
    // A left-over beside an existing journal needs no restoring; opening that journal settles it.
    if (std::find(names.begin(), names.end(), *meeting_id + std::string(kSuffix)) != names.end()) continue;
    auto done = svc.registry->restore_from_leftovers(*owner, *meeting_id);
    if (done && *done) restored.insert(*meeting_id);
  }
  // Added after the loop, since growing the vector while iterating over it would invalidate the
  // iterators.
  for (const auto& meeting_id : restored) names.push_back(meeting_id + std::string(kSuffix));
  for (const auto& name : names) {
    if (!utf8::is_valid(name) || !name.ends_with(kSuffix)) continue;
    const std::string meeting_id = name.substr(0, name.size() - kSuffix.size());
    if (!is_recovery_meeting_id(meeting_id)) continue;
    auto journal = svc.registry->open(*owner, meeting_id);
    if (!journal) {
      // Skipped either way (the next pass tries again); an entry that can never open is reported.
      (void)set_aside_unopenable_journal(svc, *owner, meeting_id, journal.error());
      continue;
    }
    bool finish_requested = false;
    {
      std::lock_guard guard((*journal)->mutex);
      // Copied out so that the journal's lock is released before the application state is locked
      // below.
      finish_requested = (*journal)->journal.meeting_state.finish_requested;
    }
    const bool finishing = svc.finishing && svc.finishing->contains(meeting_id);
    // A meeting that is no longer current is finished. The current one is left alone while
    // captured; afterwards a requested finish wins over a failed persistence, which only uploads,
    // and with neither it is skipped.
    Decision decision = svc.state->with([&](core::AppStateFields& f) {
      if (finishing) return Decision::skip;
      if (f.current_meeting_id == meeting_id) {
        if (capture_of(f, meeting_id)) return Decision::skip;
        if (finish_requested) return Decision::finish;
        if (f.persistence_failed) return Decision::upload_only;
        return Decision::skip;
      }
      return Decision::finish;
    });
    if (decision == Decision::skip) continue;
    // Taken before finalising, so it describes the state this pass decided on, and used afterwards
    // to clear the issue.
    const PersistenceMatch match = current_meeting_matches(*svc.state, meeting_id);
    const bool finish = decision == Decision::finish;
    auto done = finalize_meeting_recovery(svc, meeting_id, finish);
    if (!done || finish) continue;
    auto changed =
        svc.state->with([&](core::AppStateFields& f) { return clear_persistence_issue(f, meeting_id, match); });
    if (changed && svc.emit) svc.emit("capture-status", capture_status_json(*changed));
  }
}

}  // namespace

void run_recovery_repair_pass(const LifecycleServices& svc) {
  registry_pass(svc);
  directory_pass(svc);
}

void repair_recovery_journals(LifecycleServices svc) {
  for (;;) {
    // Sleeping comes first, so the first pass runs one full interval after the start.
    svc.clock->sleep_for(kRepairInterval);
    run_recovery_repair_pass(svc);
  }
}

void spawn_recovery_repair_task(LifecycleServices svc) {
  // The thread owns its copy of the services, and nothing joins it.
  std::thread([svc = std::move(svc)]() mutable { repair_recovery_journals(std::move(svc)); }).detach();
}

Status purge_local_meeting_data(const LifecycleServices& svc, const std::string& owner) {
  std::lock_guard lock(svc.registry->finalization_lock());
  const std::string owner_hash = recovery_owner_hash(owner);
  if (auto base = svc.app_data_dir(); !base) return fail(base.error());
  // Journals go before the key. If their deletion fails, the key is still there for the files that
  // remain, and the purge can be repeated.
  if (auto purged = svc.registry->purge_owner_journals(owner_hash); !purged) return purged;
  auto store = svc.credential_store ? svc.credential_store() : nullptr;
  if (!store) return fail("recovery key store unavailable: no credential store");
  return store->remove(kRecoveryKeyService, owner_hash);
}

}  // namespace virel::meeting
