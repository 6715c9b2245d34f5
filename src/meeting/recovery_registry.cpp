// Registry of open recovery journals and the idle checks (see recovery_registry.hpp).
#include "meeting/recovery_registry.hpp"

#include <system_error>

#include "platform/folders.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace virel::meeting {

// A failed persistence counts as activity even with no capture running, so one such flag is enough
// to make the answer false.
bool meeting_activity_idle(const MeetingActivity& a, bool journals_idle) {
  return journals_idle && !a.capture_running && !a.current_meeting && !a.pending_start && !a.capture_transition &&
         !a.running_capture && !a.finish_in_progress && !a.persistence_failed;
}

RecoveryRegistry::Environment RecoveryRegistry::platform_environment() {
  Environment environment;
  environment.app_data_dir = [] { return platform::app_data_dir(); };
  environment.credential_store = [] { return platform::credential_store(); };
  // This placeholder always fails, so open_session() answers "recovery session unavailable" until
  // a real source is set.
  environment.session_owner = []() -> Result<std::string> { return fail("session identity unavailable"); };
  environment.files = posix_journal_files();
  return environment;
}

RecoveryRegistry::RecoveryRegistry(Environment environment) : environment_(std::move(environment)) {
  if (!environment_.files) environment_.files = posix_journal_files();
}

namespace {

constexpr std::string_view kLogTarget = "virel_assistant_lib::meeting_recovery";

}  // namespace

Result<RecoveryJournalHandle> RecoveryRegistry::open(std::string_view owner, std::string_view meeting_id) {
  if (!is_recovery_meeting_id(meeting_id)) return fail("invalid recovery meeting");
  const std::string owner_hash = recovery_owner_hash(owner);
  // Held until the journal is registered. Were it released after the check, a purge could run in
  // between, and this opening would then create the owner's folder again.
  std::lock_guard purged_lock(purged_mutex_);
  if (purged_owners_.contains(owner_hash)) return fail("recovery owner was deleted");
  std::string key = recovery_associated_data(owner_hash, meeting_id);
  std::lock_guard registry_lock(registry_mutex_);
  // A second opening returns the same handle without touching the disk, so all writers to one
  // journal share one lock and one state in memory.
  if (auto found = journals_.find(key); found != journals_.end()) return found->second;

  auto folder = recovery_owner_dir(environment_.app_data_dir, owner_hash);
  if (!folder) return fail(folder.error());
  const std::filesystem::path path = *folder / (std::string(meeting_id) + ".journal");
  auto store = environment_.credential_store();
  if (!store) return fail("recovery key store unavailable: no credential store");
  auto journal_key = load_recovery_key(*store, owner_hash);
  if (!journal_key) return fail(journal_key.error());
  auto present = environment_.files->exists(path);
  if (!present) return fail(present.error());
  // True when the file was there or has just been restored from a snapshot. With neither, it stays
  // false and any incomplete left-overs survive the opening below.
  bool intact_before = *present;
  if (!*present) {
    auto restored = restore_missing_journal(path, *journal_key, key);
    if (!restored) return fail(restored.error());
    intact_before = *restored;
  }
  auto journal = read_recovery_journal(path, *journal_key, key, environment_.files);
  // A failed read registers nothing, so the next call starts again from the file.
  if (!journal) return fail(journal.error());
  // Only a journal that existed and read intact supersedes what an interrupted compaction or reset
  // left; beside a journal that is new, a left-over may be all there is of the meeting.
  if (intact_before) remove_leftovers(path);

  auto handle = std::make_shared<SharedRecoveryJournal>();
  handle->journal = std::move(*journal);
  // The key is moved into the map here, so this has to stay its last use; the restore and the read
  // above both need it as associated data.
  journals_.insert_or_assign(std::move(key), handle);
  return handle;
}

Result<bool> RecoveryRegistry::restore_from_leftovers(std::string_view owner, std::string_view meeting_id) {
  if (!is_recovery_meeting_id(meeting_id)) return fail("invalid recovery meeting");
  const std::string owner_hash = recovery_owner_hash(owner);
  std::lock_guard purged_lock(purged_mutex_);
  if (purged_owners_.contains(owner_hash)) return fail("recovery owner was deleted");
  const std::string key = recovery_associated_data(owner_hash, meeting_id);
  std::lock_guard registry_lock(registry_mutex_);
  // An open journal has its state in memory, and rewrite_vanished_journal() writes a lost file
  // from that. A snapshot put in its place here could be older.
  if (journals_.contains(key)) return false;
  auto folder = recovery_owner_dir(environment_.app_data_dir, owner_hash);
  if (!folder) return fail(folder.error());
  const std::filesystem::path path = *folder / (std::string(meeting_id) + ".journal");
  auto present = environment_.files->exists(path);
  if (!present) return fail(present.error());
  // Checked before the key is loaded, because loading creates and stores a key when the owner has
  // none. Without a left-over there is nothing to decrypt.
  if (*present || journal_temporaries(path).empty()) return false;
  auto store = environment_.credential_store();
  if (!store) return fail("recovery key store unavailable: no credential store");
  auto journal_key = load_recovery_key(*store, owner_hash);
  if (!journal_key) return fail(journal_key.error());
  return restore_missing_journal(path, *journal_key, key);
}

// Both callers hold the registry lock and have found `path` missing, so no other opening can
// create the journal between that check and the rename. False means that no complete snapshot was
// found, which is not an error.
Result<bool> RecoveryRegistry::restore_missing_journal(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> key,
                                                       const std::string& associated_data) {
  const auto leftovers = journal_temporaries(path);
  if (leftovers.empty()) return false;
  const std::string meeting_id = path.stem().string();
  // A snapshot is flushed before its rename, so a complete one is what the interrupted operation
  // was about to make the journal. Of several, the newest carries the latest state.
  std::optional<std::filesystem::path> chosen;
  std::filesystem::file_time_type chosen_time{};
  for (const auto& leftover : leftovers) {
    // Nothing writes a left-over again, so one found cut short stays so: it is not read anew (up to
    // 128 MiB) on every pass.
    const std::string judged = "incomplete leftover:" + leftover.string();
    {
      std::lock_guard lock(notices_mutex_);
      if (notices_.contains(judged)) continue;
    }
    auto complete = is_complete_snapshot(leftover, key, associated_data, environment_.files);
    // Only a definite "incomplete" is remembered. When the check itself fails, the file is passed
    // over this time and examined again on the next call.
    if (complete && !*complete) (void)first_notice(judged);
    if (!complete || !*complete) continue;
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(leftover, ec);
    if (ec) continue;
    // The comparison is strict, so of two complete snapshots with equal times the one listed first
    // is kept. With times 10, 30 and 20, the second is chosen.
    if (!chosen || time > chosen_time) {
      chosen = leftover;
      chosen_time = time;
    }
  }
  if (!chosen) {
    // Cut short before its last record: not a whole meeting, but perhaps more of it than anything
    // else holds. It stays where it is for a person to look at.
    if (first_notice("incomplete:" + path.string())) {
      log::Field fields[] = {{"meeting_id", meeting_id}, {"leftovers", std::to_string(leftovers.size())}};
      log::write(log::Level::warn, kLogTarget,
                 "recovery journal missing; incomplete left-over of an interrupted compaction kept", fields);
    }
    return false;
  }
  auto& files = *environment_.files;
  if (auto renamed = files.rename_over(*chosen, path); !renamed) return fail(renamed.error());
  // Flushing the folder makes the rename itself durable; without it a power loss could bring back
  // the old name. If the flush fails, an error is returned although the journal already has its
  // final name.
  if (auto flushed = files.flush_folder(path.parent_path()); !flushed) return fail(flushed.error());
  log::Field fields[] = {{"meeting_id", meeting_id}, {"file", chosen->filename().string()}};
  log::write(log::Level::warn, kLogTarget, "recovery journal missing; restored from the snapshot of an interrupted compaction",
             fields);
  return true;
}

void RecoveryRegistry::remove_leftovers(const std::filesystem::path& path) {
  const auto leftovers = journal_temporaries(path);
  if (leftovers.empty()) return;
  // Removal reports no failure, so the count logged below is of the files found. One that stays is
  // met again at a later opening.
  for (const auto& leftover : leftovers) environment_.files->remove_quietly(leftover);
  log::Field fields[] = {{"meeting_id", path.stem().string()}, {"files", std::to_string(leftovers.size())}};
  log::write(log::Level::info, kLogTarget, "left-over files of an interrupted journal compaction removed", fields);
}

bool RecoveryRegistry::is_open(std::string_view owner_hash, std::string_view meeting_id) {
  const std::string key = recovery_associated_data(owner_hash, meeting_id);
  std::lock_guard lock(registry_mutex_);
  return journals_.contains(key);
}

bool RecoveryRegistry::first_notice(std::string what) {
  std::lock_guard lock(notices_mutex_);
  // insert() reports whether the text was new, so the test and the marking are one step under the
  // lock and two threads cannot both get true.
  return notices_.insert(std::move(what)).second;
}

Result<RecoveryJournalHandle> RecoveryRegistry::open_session(std::string_view meeting_id) {
  std::function<Result<std::string>()> source;
  {
    std::lock_guard lock(session_mutex_);
    // The source is copied under the lock and called after its release, so a slow lookup does not
    // hold up set_session_owner_source().
    source = environment_.session_owner;
  }
  // Calling an empty std::function would throw, so an unset source is turned into an ordinary
  // error. The caller sees the same text for every cause.
  auto owner = source ? source() : Result<std::string>(fail("session identity unavailable"));
  if (!owner) return fail("recovery session unavailable");
  return open(*owner, meeting_id);
}

void RecoveryRegistry::flush_pending() {
  std::vector<RecoveryJournalHandle> handles;
  {
    std::lock_guard lock(registry_mutex_);
    // The copied handles keep each journal alive even if its entry is erased meanwhile, and they
    // let the registry lock go before a journal, perhaps busy with a slow write, is locked.
    for (const auto& [key, handle] : journals_) handles.push_back(handle);
  }
  for (const auto& handle : handles) {
    std::lock_guard lock(handle->mutex);
    // The result is dropped so that one journal that cannot be reopened does not keep the rest
    // from being written.
    if (!handle->journal.idle()) (void)reopen_recovery_journal(handle->journal);
  }
}

bool RecoveryRegistry::journals_idle() {
  std::vector<RecoveryJournalHandle> handles;
  {
    std::lock_guard lock(registry_mutex_);
    handles.reserve(journals_.size());
    for (const auto& [key, handle] : journals_) handles.push_back(handle);
  }
  for (const auto& handle : handles) {
    std::lock_guard lock(handle->mutex);
    // Each journal is judged at the moment its lock is held. One found idle early in the loop may
    // take new records before the loop ends.
    if (!handle->journal.idle()) return false;
  }
  return true;
}

std::vector<std::pair<std::string, RecoveryJournalHandle>> RecoveryRegistry::entries() {
  std::lock_guard lock(registry_mutex_);
  return {journals_.begin(), journals_.end()};
}

void RecoveryRegistry::unregister(std::string_view owner_hash, std::string_view meeting_id) {
  const std::string key = recovery_associated_data(owner_hash, meeting_id);
  std::lock_guard lock(registry_mutex_);
  // Erasing an absent key does nothing. A thread that still holds the handle can go on using it,
  // but the next opening reads the file anew.
  journals_.erase(key);
}

Status RecoveryRegistry::remove_journal(std::string_view owner_hash, std::string_view meeting_id,
                                         const std::filesystem::path& path) {
  const std::string key = recovery_associated_data(owner_hash, meeting_id);
  std::lock_guard lock(registry_mutex_);
  // Left-overs go first: one that outlived its journal would be taken for the only copy of the
  // meeting and brought back.
  for (const auto& leftover : journal_temporaries(path)) environment_.files->remove_quietly(leftover);
  std::error_code ec;
  // A file that is already gone sets no error, so the entry is dropped in that case too.
  std::filesystem::remove(path, ec);
  if (ec) return fail("delete recovery journal: " + ec.message());
  journals_.erase(key);
  return {};
}

Status RecoveryRegistry::rewrite_vanished_journal(std::string_view key, const RecoveryJournalHandle& handle) {
  std::lock_guard registry_lock(registry_mutex_);
  auto found = journals_.find(key);
  // The handle is compared as well as the key: after a removal and a new opening, the same key can
  // stand for a different journal, and the old one must not be written over it.
  if (found == journals_.end() || found->second != handle) return {};  // removed on purpose meanwhile
  std::lock_guard guard(handle->mutex);
  auto& journal = handle->journal;
  // A journal with pending records or a reopening due is left to the pass that handles those; this
  // path serves only one that believes its file is in order.
  if (!journal.idle()) return {};
  auto there = journal.files->exists(journal.path);
  if (!there) return fail(there.error());
  if (*there) return {};
  // Only a reopening writes the file again; until it succeeds appends are kept in memory.
  journal.needs_reopen = true;
  return reopen_recovery_journal(journal);
}

bool RecoveryRegistry::owner_deleted(std::string_view owner_hash) {
  std::lock_guard lock(purged_mutex_);
  return purged_owners_.contains(owner_hash);
}

Status RecoveryRegistry::purge_owner_journals(std::string_view owner_hash) {
  auto root = environment_.app_data_dir();
  if (!root) return fail(root.error());
  const std::filesystem::path folder = *root / kRecoveryFolderName / std::string(owner_hash);
  std::lock_guard purged_lock(purged_mutex_);
  // Marked before the deletion and never unmarked. Even if the deletion fails, open() refuses this
  // owner from here on, so no new journal appears among the files being removed.
  purged_owners_.emplace(owner_hash);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("delete " + utf8::lossy(folder.string()) + ": " + ec.message());
  // Registry keys begin with the owner hash and a slash, so the prefix selects this owner's
  // meetings and no others.
  const std::string prefix = std::string(owner_hash) + "/";
  std::lock_guard registry_lock(registry_mutex_);
  // Reached only after the folder is gone. Handles held elsewhere outlive their entries.
  std::erase_if(journals_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  return {};
}

void RecoveryRegistry::set_session_owner_source(std::function<Result<std::string>()> source) {
  std::lock_guard lock(session_mutex_);
  environment_.session_owner = std::move(source);
}

RecoveryRegistry& recovery_registry() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static RecoveryRegistry registry(RecoveryRegistry::platform_environment());
  return registry;
}

}  // namespace virel::meeting
