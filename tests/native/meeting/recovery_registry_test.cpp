// Opening journals through the registry (owner folders, keys in the credential store, one shared
// journal per meeting), purged owners and the idle checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../support/log_capture.hpp"
#include "journal_test_support.hpp"
#include "meeting/recovery_registry.hpp"
#include "platform/credential_store.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

// Fixture that hands the registry its data root, credential store, session owner and file layer
// from members the tests can change. Because the registry reaches them through callbacks or shared
// pointers, a failure set on a member after construction still takes effect. The registry is
// declared last, since its initializer copies `files`, which must already exist.
class RegistryTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  // The callback returns the current value on every call, so a test can sign the user out by
  // assigning a failure here.
  Result<std::string> session_owner = std::string("user-1");
  RecoveryRegistry registry{RecoveryRegistry::Environment{
      [this]() -> Result<std::filesystem::path> { return folder.path() / "data"; },
      [this] { return std::static_pointer_cast<platform::CredentialStore>(store); },
      [this] { return session_owner; }, files}};

  // Builds the expected path without asking the registry. The folder is named by the owner's hash;
  // note that `open` takes the plain owner, while `unregister`, `owner_deleted` and
  // `purge_owner_journals` take the hash.
  std::filesystem::path owner_folder(const std::string& owner) {
    return folder.path() / "data" / "meeting-recovery-v1" / recovery_owner_hash(owner);
  }
  std::optional<std::string> stored_key(const std::string& owner) {
    auto entries = store->snapshot();
    auto it = entries.find({kRecoveryKeyService, recovery_owner_hash(owner)});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // refused opening records its error and yields a null handle.
  RecoveryJournalHandle open_ok(const std::string& owner, const std::string& meeting) {
    auto handle = registry.open(owner, meeting);
    EXPECT_TRUE(handle.has_value()) << handle.error();
    return handle ? *handle : nullptr;
  }
};

TEST_F(RegistryTest, OpeningTheSameMeetingTwiceSharesOneJournal) {
  auto first = open_ok("user-1", kMeetingA);
  const auto path = owner_folder("user-1") / (std::string(kMeetingA) + ".journal");
  EXPECT_TRUE(std::filesystem::exists(path));
  {
    // The guard must end with this block: `second` is meant to be the same handle, so locking its
    // mutex below while this one is held would lock one mutex twice on the same thread.
    std::lock_guard lock(first->mutex);
    EXPECT_EQ(first->journal.path, path);
    EXPECT_EQ(first->journal.associated_data, recovery_owner_hash("user-1") + "/" + kMeetingA);
    ASSERT_TRUE(append_recovery_record(first->journal, checkpoint(11, false)));
  }
  // The second opening touches neither the credential store nor the file.
  store->fail_reads(-1);
  // Counted after the first opening and the append, so any increase can only come from the second
  // opening.
  const int reads = files->reads;
  auto second = open_ok("user-1", kMeetingA);
  EXPECT_EQ(second, first);
  EXPECT_EQ(files->reads, reads);
  std::lock_guard lock(second->mutex);
  // The 11 appended through `first` shows up through `second` without a read, so both see the same
  // in-memory state.
  EXPECT_EQ(second->journal.meeting_state.duration_sec, 11u);
}

TEST_F(RegistryTest, KeysAndFoldersArePerOwner) {
  auto a = open_ok("user-1", kMeetingA);
  auto b = open_ok("user-1", kMeetingB);
  auto c = open_ok("user-2", kMeetingA);
  EXPECT_NE(a, c);
  // Three openings but two writes: the key made for user-1's first meeting is reused for the
  // second, and user-2 gets a separate one.
  EXPECT_EQ(store->write_count(), 2);
  ASSERT_TRUE(stored_key("user-1"));
  // 32 bytes encode to 44 base64 characters, padding included. So do 31 bytes, which is why the
  // length of the text alone does not prove the key size.
  EXPECT_EQ(stored_key("user-1")->size(), 44u);
  EXPECT_NE(stored_key("user-1"), stored_key("user-2"));
  std::lock_guard la(a->mutex), lb(b->mutex), lc(c->mutex);
  EXPECT_EQ(a->journal.key, b->journal.key);
  EXPECT_NE(a->journal.key, c->journal.key);
  EXPECT_EQ(*stored_key("user-1"), crypto::base64_encode(a->journal.key));
  EXPECT_EQ(a->journal.path.parent_path(), owner_folder("user-1"));
  EXPECT_EQ(c->journal.path.parent_path(), owner_folder("user-2"));
}

// An id needs hex groups of 8, 4, 4, 4 and 12 digits in either case. Its case is kept in the file
// name, not folded to lower case.
TEST_F(RegistryTest, MeetingIdsAreCheckedAndUsedAsGiven) {
  const std::string upper = "123E4567-E89B-12D3-A456-42661417400A";
  auto handle = open_ok("user-1", upper);
  EXPECT_TRUE(std::filesystem::exists(owner_folder("user-1") / (upper + ".journal")));
  // In order: last group one digit short, last group one digit long, second group of three digits,
  // a final character that is not hex, a path that would climb out of the owner folder, and an
  // empty id.
  for (std::string bad : {"123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
                          "123e4567e-89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400g",
                          "../../../../etc/passwd-0000-000000000000", ""}) {
    auto refused = registry.open("user-1", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "invalid recovery meeting") << bad;
  }
}

TEST_F(RegistryTest, BadStoredKeysFailTheOpeningAndAreKept) {
  struct Case {
    std::string secret;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {std::string(43, 'A'), "base64"},
      {crypto::base64_encode(crypto::Bytes(31, 7)), "invalid recovery key size"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->write(kRecoveryKeyService, recovery_owner_hash("user-1"), c.secret));
    auto refused = registry.open("user-1", kMeetingA);
    ASSERT_FALSE(refused) << c.secret;
    EXPECT_NE(refused.error().find(c.error_part), std::string::npos) << refused.error();
    // The bad secret must stay as it was. Replacing it with a fresh key would leave journals
    // written under the old one unreadable even if the entry could be repaired.
    EXPECT_EQ(stored_key("user-1"), c.secret);
  }
}

TEST_F(RegistryTest, CredentialStoreFailuresAreReported) {
  store->fail_reads(1, "store locked");
  auto locked = registry.open("user-1", kMeetingA);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "recovery key store unavailable: store locked");
  // The single read failure is used up by now, so this opening finds no key, creates one and fails
  // while storing it. The store's own error comes back without the prefix that read failures get.
  store->fail_writes(1, "store full");
  auto unwritable = registry.open("user-1", kMeetingA);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "store full");
  // Nothing was registered; the next attempt starts again from the store and the file.
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_TRUE(open_ok("user-1", kMeetingA));
}

TEST_F(RegistryTest, ALostKeyMakesExistingJournalsUnreadableButKeepsThem) {
  auto handle = open_ok("user-1", kMeetingA);
  {
    std::lock_guard lock(handle->mutex);
    ASSERT_TRUE(append_recovery_record(handle->journal, checkpoint(5, true)));
  }
  const auto path = handle->journal.path;
  const std::string bytes = read_bytes(path);
  // Without this the next `open` would return the journal still registered and never look at the
  // key or the file.
  registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
  ASSERT_TRUE(store->remove(kRecoveryKeyService, recovery_owner_hash("user-1")));

  auto refused = registry.open("user-1", kMeetingA);
  ASSERT_FALSE(refused);
  // With no stored key the registry creates a new one, and records written under the old key do
  // not authenticate with it.
  EXPECT_EQ(refused.error(), "recovery journal authentication failed");
  EXPECT_EQ(read_bytes(path), bytes);
  EXPECT_TRUE(stored_key("user-1").has_value());  // the new key stays stored
  EXPECT_TRUE(registry.entries().empty());
}

TEST_F(RegistryTest, PurgedOwnersCannotOpenJournals) {
  auto handle = open_ok("user-1", kMeetingA);
  auto other = open_ok("user-2", kMeetingA);
  ASSERT_TRUE(registry.purge_owner_journals(recovery_owner_hash("user-1")));
  EXPECT_TRUE(registry.owner_deleted(recovery_owner_hash("user-1")));
  EXPECT_FALSE(std::filesystem::exists(owner_folder("user-1")));
  EXPECT_TRUE(std::filesystem::exists(owner_folder("user-2")));
  // The first meeting was open before the purge and the second never was; both are refused because
  // the check is on the owner, not on a registered journal.
  for (const char* meeting : {kMeetingA, kMeetingB}) {
    auto refused = registry.open("user-1", meeting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "recovery owner was deleted");
  }
  auto entries = registry.entries();
  // The purge also drops user-1's entry, even though this test still holds a handle to it.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, other);
  // Purging an owner without a folder succeeds.
  ASSERT_TRUE(registry.purge_owner_journals(recovery_owner_hash("user-3")));
  // The purge marks the owner as deleted even when there was no folder to remove.
  EXPECT_FALSE(registry.open("user-3", kMeetingA));
}

TEST_F(RegistryTest, SessionOpeningUsesTheSessionOwner) {
  auto handle = registry.open_session(kMeetingA);
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, open_ok("user-1", kMeetingA));
  session_owner = fail("not authenticated");
  // user-1's journal is still registered, yet the call is refused, because the session owner is
  // asked for each time. The caller gets a fixed message instead of the session's own error.
  auto refused = registry.open_session(kMeetingA);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recovery session unavailable");
}

TEST_F(RegistryTest, JournalsAreIdleUntilOneHasPendingRecords) {
  EXPECT_TRUE(registry.journals_idle());
  auto a = open_ok("user-1", kMeetingA);
  auto b = open_ok("user-1", kMeetingB);
  EXPECT_TRUE(registry.journals_idle());
  {
    std::lock_guard lock(b->mutex);
    // A failed append leaves its record pending, which makes the whole registry busy until the
    // journal is reopened, although the other journal has nothing outstanding.
    files->faults.fail_appends = 1;
    ASSERT_FALSE(append_recovery_record(b->journal, checkpoint(1, false)));
  }
  EXPECT_FALSE(registry.journals_idle());
  {
    std::lock_guard lock(b->mutex);
    ASSERT_TRUE(reopen_recovery_journal(b->journal));
  }
  EXPECT_TRUE(registry.journals_idle());
  {
    std::lock_guard lock(a->mutex);
    a->journal.needs_reopen = true;
  }
  EXPECT_FALSE(registry.journals_idle());
  // The flag on `a` is still set; the registry turns idle because only registered journals count.
  registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
  EXPECT_TRUE(registry.journals_idle());
}

TEST(MeetingActivityIdle, AnyActivityOrBusyJournalIsNotIdle) {
  EXPECT_TRUE(meeting_activity_idle({}, true));
  EXPECT_FALSE(meeting_activity_idle({}, false));
  // Pointers to members let the loop raise one flag at a time, so each is shown to block idleness
  // by itself. A flag added to `MeetingActivity` has to be listed here to be covered.
  bool MeetingActivity::*flags[] = {&MeetingActivity::capture_running,    &MeetingActivity::current_meeting,
                                    &MeetingActivity::pending_start,      &MeetingActivity::capture_transition,
                                    &MeetingActivity::running_capture,    &MeetingActivity::finish_in_progress,
                                    &MeetingActivity::persistence_failed};
  for (auto flag : flags) {
    MeetingActivity activity;
    activity.*flag = true;
    EXPECT_FALSE(meeting_activity_idle(activity, true));
  }
}

TEST_F(RegistryTest, NewJournalFoldersArePrivate) {
  // Under this mask a folder created with default permissions would be 0755, so 0700 below shows
  // that the registry restricts the mode itself. The mask is process-wide and is put back right
  // after the opening.
  const mode_t previous = ::umask(022);
  open_ok("user-1", kMeetingA);
  ::umask(previous);
  EXPECT_EQ(mode_of(folder.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(folder.path() / "data" / "meeting-recovery-v1"), 0700u);
  EXPECT_EQ(mode_of(owner_folder("user-1")), 0700u);
}

// A compaction or reset killed between writing its snapshot and renaming it leaves the snapshot
// beside the journal. The next opening settles it.
TEST_F(RegistryTest, LeftoversOfAnInterruptedCompactionAreSettledAtTheNextOpening) {
  struct Case {
    const char* name;
    bool journal_kept;       // the journal file is still there
    bool complete_leftover;  // a whole snapshot lies beside it
    bool broken_leftover;    // and one cut short
    bool leftovers_after;    // any left-over still on disk after the opening
    std::size_t events_after;
  };
  // Three records reach the journal file and the whole snapshot holds four. An existing journal
  // wins even over a longer snapshot (3), a missing one is rebuilt from the whole snapshot (4),
  // and a cut snapshot is never used, so the journal starts empty (0).
  const Case cases[] = {
      {"journal intact: every left-over goes", true, true, true, false, 3},
      {"journal missing: the whole snapshot becomes the journal", false, true, true, false, 4},
      {"journal missing, only a cut snapshot: kept for a person", false, false, true, true, 0},
  };
  const auto aad = recovery_associated_data(recovery_owner_hash("user-1"), kMeetingA);
  const auto path = owner_folder("user-1") / (std::string(kMeetingA) + ".journal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virel::testing::LogCapture logs;
    {
      auto handle = open_ok("user-1", kMeetingA);
      std::lock_guard guard(handle->mutex);
      auto& journal = handle->journal;
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(append_recovery_record(journal, frame(kStreamA, "K", nullptr, Json::array({final_token(kStreamA, i)}))));
      // Keeps the temporary file after a failed rename, so the folder looks as it would if the
      // process had been killed at that point.
      files->faults.keep_temporaries = true;
      if (c.broken_leftover) {
        // The cut snapshot is made before the whole one, while it is the only temporary, so
        // `temps[0]` is certain to be the right file. Dropping its last 3 bytes leaves its end
        // incomplete.
        files->faults.fail_renames = 1;
        ASSERT_FALSE(compact_recovery_journal(journal));
        auto temps = journal_temporaries(path);
        ASSERT_EQ(temps.size(), 1u);
        const std::string bytes = read_bytes(temps[0]);
        write_bytes(temps[0], bytes.substr(0, bytes.size() - 3));
      }
      // The snapshot holds one word more than the journal file: the record whose append it stood for.
      if (c.complete_leftover) {
        // While this flag is set the append does not reach the file, but the fourth word still
        // enters the in-memory state. Clearing the flag afterwards lets the compaction write all
        // four into its snapshot.
        journal.needs_reopen = true;
        (void)append_recovery_record(journal, frame(kStreamA, "K", nullptr, Json::array({final_token(kStreamA, 3)})));
        journal.needs_reopen = false;
        files->faults.fail_renames = 1;
        ASSERT_FALSE(compact_recovery_journal(journal));
      }
      files->faults.keep_temporaries = false;
    }
    registry.unregister(recovery_owner_hash("user-1"), kMeetingA);  // as after a restart
    if (!c.journal_kept) std::filesystem::remove(path);

    auto handle = open_ok("user-1", kMeetingA);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->journal.meeting_state.events.size(), c.events_after);
    EXPECT_EQ(!journal_temporaries(path).empty(), c.leftovers_after);
    // Reads the file again with the stored key, so the result is proven on disk and not only in
    // the opened handle.
    auto reread = read_recovery_journal(path, *crypto::base64_decode(*stored_key("user-1")), aad, files);
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->meeting_state.events.size(), c.events_after);
    if (!c.journal_kept && c.complete_leftover) {
      EXPECT_EQ(logs.with_message_prefix("recovery journal missing; restored").size(), 1u);
    }
    if (!c.complete_leftover) {
      EXPECT_EQ(logs.with_message_prefix("recovery journal missing; incomplete left-over").size(), 1u);
    }

    // Resets the folder for the next case. The owner's key stays in the store and is reused.
    registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
    std::filesystem::remove_all(owner_folder("user-1"));
  }
}

TEST_F(RegistryTest, LeftoversBesideAJournalThatDoesNotReadAreKept) {
  auto handle = open_ok("user-1", kMeetingA);
  const auto path = owner_folder("user-1") / (std::string(kMeetingA) + ".journal");
  {
    std::lock_guard guard(handle->mutex);
    ASSERT_TRUE(append_recovery_record(handle->journal, checkpoint(5, false)));
    files->faults.keep_temporaries = true;
    files->faults.fail_renames = 1;
    ASSERT_FALSE(compact_recovery_journal(handle->journal));
    files->faults.keep_temporaries = false;
  }
  registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
  (void)store->remove(kRecoveryKeyService, recovery_owner_hash("user-1"));  // the key is lost: nothing reads
  auto opened = registry.open("user-1", kMeetingA);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "recovery journal authentication failed");
  // The journal exists but cannot be read, so the left-over is not deleted as it would be beside
  // an intact journal; it may hold the only usable copy.
  EXPECT_EQ(journal_temporaries(path).size(), 1u);
}

}  // namespace
}  // namespace virel::meeting
