// The process-wide table of open recovery journals, and the idle checks the shell asks before it
// exits or installs an update.
//
// A journal is opened once and then shared: both speech-to-text channels, the overlay's checkpoints,
// the finish and the repair task all write through the same handle, under the handle's own lock.
// The registry keys journals by "<owner_hash>/<meeting_id>". An opening of a journal that is not yet
// open loads the owner's key and reads the whole file while the registry is locked, so openings are
// serialised with each other.
//
// Lock order: the finalisation lock, the purged-owner set, the registry, one journal (then the
// application state, which is not ours). journals_idle() releases the registry before it locks any
// journal.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/journal_files.hpp"
#include "meeting/recovery_journal.hpp"
#include "meeting/recovery_owner.hpp"
#include "platform/credential_store.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

// One open journal behind its lock. Hold the lock for every use of `journal`.
struct SharedRecoveryJournal {
  std::mutex mutex;
  RecoveryJournal journal;
};
using RecoveryJournalHandle = std::shared_ptr<SharedRecoveryJournal>;

// What the application state says about meeting activity (filled under its lock by its owner).
struct MeetingActivity {
  bool capture_running = false;     // the capture status says running
  bool current_meeting = false;     // a meeting is current
  bool pending_start = false;       // a meeting start is pending
  bool capture_transition = false;  // a capture is being started or stopped
  bool running_capture = false;     // the running capture's handle is present
  bool finish_in_progress = false;  // the finish command is running
  bool persistence_failed = false;  // the last capture's final transcript could not be stored
};

// True only when the journals are idle and nothing of a meeting is going on.
bool meeting_activity_idle(const MeetingActivity& activity, bool journals_idle);

class RecoveryRegistry {
 public:
  struct Environment {
    AppDataDirSource app_data_dir;
    std::function<std::shared_ptr<platform::CredentialStore>()> credential_store;
    // The signed-in session's owner (the id_token's `sub`); wired to the sign-in layer by the app.
    std::function<Result<std::string>()> session_owner;
    std::shared_ptr<JournalFiles> files;
  };

  // The program's environment: XDG application data, the process-wide credential store, POSIX files,
  // and no session owner until set_session_owner_source() is called.
  static Environment platform_environment();

  explicit RecoveryRegistry(Environment environment);

  // Finds or opens the journal of one owner's meeting. Errors: "invalid recovery meeting",
  // "recovery owner was deleted", and those of the folder, the key and the read.
  //
  // Opening a journal that is not open yet also settles what an interrupted compaction or reset
  // left beside it: when the journal file is missing and a complete snapshot is there, the snapshot
  // becomes the journal; once the journal has been read intact, the left-overs are deleted. An
  // incomplete left-over beside a missing journal is kept (it may hold words found nowhere else).
  Result<RecoveryJournalHandle> open(std::string_view owner, std::string_view meeting_id);
  // Only the first half of that for a journal whose file is missing and that is not open: true when
  // a complete left-over snapshot was made the journal. Creates no journal otherwise.
  Result<bool> restore_from_leftovers(std::string_view owner, std::string_view meeting_id);
  // Whether the journal of one owner's meeting is open in this process (its file may be gone).
  bool is_open(std::string_view owner_hash, std::string_view meeting_id);
  // The same for the owner of the current session; "recovery session unavailable" when there is none.
  Result<RecoveryJournalHandle> open_session(std::string_view meeting_id);

  // True when no registered journal needs reopening or has pending records.
  bool journals_idle();
  // Exit: reopens every journal that needs it, which writes its pending records.
  void flush_pending();

  // Every registered journal with its key, in key order (the repair task's pass).
  std::vector<std::pair<std::string, RecoveryJournalHandle>> entries();

  // Drops the entry of one owner's meeting (after its file was deleted following a confirmed finish).
  void unregister(std::string_view owner_hash, std::string_view meeting_id);
  // Deletes a finished meeting's journal file (its left-overs first) and drops its entry, as one
  // step under the registry lock, so that the repair pass never writes it out again meanwhile. A
  // failed deletion keeps the entry and returns the error.
  Status remove_journal(std::string_view owner_hash, std::string_view meeting_id, const std::filesystem::path& path);
  // The repair pass: an idle journal, still registered under `key` as `handle`, whose file has
  // vanished is written out again from memory (see reopen_recovery_journal). Nothing otherwise.
  Status rewrite_vanished_journal(std::string_view key, const RecoveryJournalHandle& handle);

  // Whether the owner's local data was purged in this process run.
  bool owner_deleted(std::string_view owner_hash);

  // Marks the owner as purged (for the rest of the process run), deletes the owner's journal folder
  // (a missing folder is fine) and unregisters its journals, holding the purged-owner lock throughout
  // as the opening does. A failed deletion keeps the registry entries and returns the error.
  Status purge_owner_journals(std::string_view owner_hash);

  void set_session_owner_source(std::function<Result<std::string>()> source);

  // The file layer the journals use.
  std::shared_ptr<JournalFiles> files() const { return environment_.files; }

  // True the first time in this process run that `what` is noted: warnings about an entry that
  // stays the same (a journal set aside, a left-over kept) are written once, not every pass.
  bool first_notice(std::string what);

  // Serialises the work that replaces or removes journals as a whole (finishing a meeting, handing
  // a journal to the backend, the repair pass, the purge). Taken before any other lock and held
  // across network requests, so only on blocking threads.
  std::mutex& finalization_lock() { return finalization_mutex_; }

 private:
  std::mutex finalization_mutex_;
  Environment environment_;
  std::mutex session_mutex_;  // guards environment_.session_owner
  std::mutex purged_mutex_;   // taken before registry_mutex_
  std::set<std::string, std::less<>> purged_owners_;
  std::mutex registry_mutex_;
  std::map<std::string, RecoveryJournalHandle, std::less<>> journals_;
  std::mutex notices_mutex_;  // a leaf: nothing else is locked while it is held
  std::set<std::string, std::less<>> notices_;

  // Makes the newest complete left-over snapshot the journal at `path` (which must be missing).
  Result<bool> restore_missing_journal(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                                       const std::string& associated_data);
  // Deletes the left-overs beside a journal that has just been read intact.
  void remove_leftovers(const std::filesystem::path& path);
};

// The process-wide registry (created on first use with the platform environment).
RecoveryRegistry& recovery_registry();

}  // namespace virel::meeting
