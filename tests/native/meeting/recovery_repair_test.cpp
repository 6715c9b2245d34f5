// The repair pass's decisions and the purge, against the service stand-in.
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "backend_fixture.hpp"
#include "meeting/recovery_repair.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

using RepairTest = BackendLifecycleTest;

TEST_F(RepairTest, LeftOverJournalsAreFinalisedAndBrokenOnesSkipped) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 2, false);  // no finish requested, not current
  const auto dir = journal_path(kMeetingA).parent_path();
  const std::string broken = "323e4567-e89b-12d3-a456-426614174002";
  write_bytes(dir / (broken + ".journal"), std::string("\x1c\x00\x00\x00", 4) + std::string(28, '\x02'));
  write_bytes(dir / (std::string(kMeetingB) + ".journal.tmp"), "partial");
  run_recovery_repair_pass(svc);
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_EQ(meeting_at_service(kMeetingA)["status"], "finished");
  EXPECT_TRUE(std::filesystem::exists(dir / (broken + ".journal")));
  EXPECT_TRUE(std::filesystem::exists(dir / (std::string(kMeetingB) + ".journal.tmp")));
  EXPECT_EQ(event_names(), std::vector<std::string>{"meeting-finished"});
}

TEST_F(RepairTest, CurrentMeetingDecisions) {
  struct Case {
    const char* name;
    bool running;
    bool finish_requested;
    bool persistence_failed;
    bool journal_kept;
    std::size_t recovery_posts;
    const char* status_after;
  };
  const Case cases[] = {
      {"capture running", true, true, false, true, 0, "active"},
      {"stopped, finish requested", false, true, false, false, 3, "finished"},
      {"stopped, persistence failed", false, false, true, true, 3, "active"},
      {"stopped, nothing asked", false, false, false, true, 0, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    events.clear();
    seed(kMeetingA);
    journal_with_transcript(kMeetingA, 1, c.finish_requested);
    state->with([&](core::AppStateFields& f) {
      f.current_meeting_id = kMeetingA;
      f.running = c.running;
      f.persistence_failed = c.persistence_failed;
      f.capture_generation = 4;
      f.drain_owner = std::make_pair(std::string(kMeetingA), std::uint64_t{4});
      if (c.persistence_failed) {
        f.issue_code = "stt_persistence_failed";
        f.error = "x";
      }
    });
    run_recovery_repair_pass(svc);
    EXPECT_EQ(std::filesystem::exists(journal_path(kMeetingA)), c.journal_kept);
    EXPECT_EQ(recovery_bodies(kMeetingA).size(), c.recovery_posts);
    EXPECT_EQ(meeting_at_service(kMeetingA)["status"], c.status_after);
    if (c.persistence_failed) {
      // The transcript reached the service: the persistence issue of this capture is gone.
      state->with([](core::AppStateFields& f) {
        EXPECT_FALSE(f.persistence_failed);
        EXPECT_FALSE(f.issue_code.has_value());
      });
      EXPECT_EQ(event_names(), std::vector<std::string>{"capture-status"});
    }
    std::filesystem::remove(journal_path(kMeetingA));
    registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
    state->with([](core::AppStateFields& f) { f = core::AppStateFields(); });
  }
}

TEST_F(RepairTest, JournalsNeedingReopeningAreReopenedUnlessTheirCaptureRuns) {
  auto running = open(kMeetingA);
  auto idle = open(kMeetingB);
  for (auto& j : {running, idle}) {
    std::lock_guard guard(j->mutex);
    j->journal.needs_reopen = true;
    ASSERT_FALSE(append_recovery_record(j->journal, checkpoint(5, false)));
  }
  state->with([](core::AppStateFields& f) {
    f.current_meeting_id = kMeetingA;
    f.running = true;
  });
  signed_in = false;  // the directory pass has nobody to work for
  run_recovery_repair_pass(svc);
  {
    std::lock_guard guard(running->mutex);
    EXPECT_TRUE(running->journal.needs_reopen);
  }
  std::lock_guard guard(idle->mutex);
  EXPECT_TRUE(idle->journal.idle());
  EXPECT_EQ(idle->journal.meeting_state.duration_sec, 5u);
}

TEST_F(RepairTest, PurgeRemovesEveryTraceOfOneOwner) {
  auto mine = open(kMeetingA);
  auto theirs = registry.open("user-2", kMeetingB);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(purge_local_meeting_data(svc, "user-1"));
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA).parent_path()));
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingB, "user-2")));
  auto keys = store->snapshot();
  EXPECT_EQ(keys.count({kRecoveryKeyService, recovery_owner_hash("user-1")}), 0u);
  EXPECT_EQ(keys.count({kRecoveryKeyService, recovery_owner_hash("user-2")}), 1u);
  auto reopened = registry.open("user-1", kMeetingA);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), "recovery owner was deleted");
  for (const auto& [key, handle] : registry.entries()) EXPECT_FALSE(key.starts_with(recovery_owner_hash("user-1")));
  // An owner without a folder: still purged, still success.
  ASSERT_TRUE(purge_local_meeting_data(svc, "user-3"));
  EXPECT_TRUE(registry.owner_deleted(recovery_owner_hash("user-3")));
}

// An entry named like a journal that can never be opened: reported once, passed by, left in place.
TEST_F(RepairTest, UnopenableEntriesAreSetAsideWithOneWarning) {
  const std::string broken = "323e4567-e89b-12d3-a456-426614174002";
  struct Case {
    const char* name;
    bool folder;
    std::string bytes;
  };
  const Case cases[] = {
      {"a folder named like a journal", true, ""},
      {"a file whose content is not a journal", false, "meeting notes, not a journal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virel::testing::LogCapture logs;
    ASSERT_TRUE(service->reset());
    seed(kMeetingA);
    journal_with_transcript(kMeetingA, 2, false);
    const auto dir = journal_path(kMeetingA).parent_path();
    const auto entry = dir / (broken + ".journal");
    if (c.folder) {
      std::filesystem::create_directory(entry);
      write_bytes(entry / "inside", "x");
    } else {
      write_bytes(entry, c.bytes);
    }
    run_recovery_repair_pass(svc);
    run_recovery_repair_pass(svc);
    EXPECT_EQ(meeting_at_service(kMeetingA)["status"], "finished");
    auto warned = logs.with_message("recovery journal cannot be opened: set aside, left in place");
    ASSERT_EQ(warned.size(), 1u);  // not once per pass
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_EQ(warned[0].field("meeting_id"), broken);
    EXPECT_NE(warned[0].field("reason"), "<absent>");
    EXPECT_EQ(warned[0].field("reason").find(dir.string()), std::string::npos);
    if (c.folder) {
      EXPECT_TRUE(std::filesystem::exists(entry / "inside"));
    } else {
      EXPECT_EQ(read_bytes(entry), c.bytes);
    }
    std::filesystem::remove_all(entry);
  }
}

// The journal of a stopped meeting that nobody finishes yet loses its file: the pass writes the
// meeting out again from memory instead of letting it live in memory alone until the program ends.
TEST_F(RepairTest, AJournalWhoseFileVanishedWhileIdleIsWrittenAgain) {
  for (bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "folder removed" : "file removed");
    auto journal = journal_with_transcript(kMeetingA, 3, false);
    state->with([](core::AppStateFields& f) { f.current_meeting_id = kMeetingA; });
    const auto path = journal_path(kMeetingA);
    if (whole_folder) std::filesystem::remove_all(path.parent_path());
    else std::filesystem::remove(path);
    run_recovery_repair_pass(svc);
    ASSERT_TRUE(std::filesystem::exists(path));
    registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
    auto reread = registry.open("user-1", kMeetingA);
    ASSERT_TRUE(reread) << reread.error();
    auto state_now = snapshot(*reread);
    EXPECT_EQ(state_now.events.size(), 3u);
    EXPECT_EQ(state_now.duration_sec, 100u);  // the draft was recorded at 99.999 s
    std::filesystem::remove(path);
    registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
  }
}

// What a compaction killed before its rename leaves is settled by the start-up pass.
TEST_F(RepairTest, LeftoversOfAnInterruptedCompactionAreSettledByThePass) {
  const std::string other = "323e4567-e89b-12d3-a456-426614174002";
  seed(other);
  auto kept = journal_with_transcript(kMeetingA, 1, false);  // the current, stopped meeting: kept
  set_current(kMeetingA);
  const auto dir = journal_path(kMeetingA).parent_path();
  registry.unregister(recovery_owner_hash("user-1"), kMeetingA);  // as after a restart
  // Beside an intact journal: superseded.
  write_bytes(dir / (std::string(kMeetingA) + ".compact-17"), "half a snapshot");
  // Without its journal: a whole snapshot of another meeting, and a cut one of a third.
  Json finals = Json::array();
  for (int i = 0; i < 5; ++i) finals.push_back(final_token(kStreamB, i, 100 * i));
  write_journal_file(dir / (other + ".compact-5"), other,
                     {reset_record(nullptr), frame(kStreamB, "M", nullptr, finals), checkpoint(12, true)});
  const std::string third = "423e4567-e89b-12d3-a456-426614174003";
  write_journal_file(dir / (third + ".reset-9"), third, {reset_record(nullptr)});

  run_recovery_repair_pass(svc);
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kMeetingA) + ".compact-17")));
  // The restored meeting went to the service with its words; nothing of it is left on disk.
  EXPECT_EQ(meeting_at_service(other)["status"], "finished");
  EXPECT_EQ(uploaded_tokens(other), 5u);
  EXPECT_FALSE(std::filesystem::exists(dir / (other + ".compact-5")));
  EXPECT_FALSE(std::filesystem::exists(journal_path(other)));
  // The cut one is all there is of its meeting: left alone, and no journal is made up for it.
  EXPECT_TRUE(std::filesystem::exists(dir / (third + ".reset-9")));
  EXPECT_FALSE(std::filesystem::exists(journal_path(third)));
}

}  // namespace
}  // namespace virel::meeting
