// Checkpoints of the running meeting and the journalling of transcript frames.
#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "meeting/checkpoint.hpp"
#include "meeting/transcript_frames.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

using CheckpointTest = LifecycleTest;

// The window is checked even though a meeting is current, and a missing meeting is refused even
// from the "main" window. The last check shows that neither refusal left a journal file behind.
TEST_F(CheckpointTest, RefusalsBeforeAnyJournalWork) {
  set_current(kMeetingA);
  auto from_home = checkpoint_meeting(registry, *state, "home", 10, false);
  ASSERT_FALSE(from_home);
  EXPECT_EQ(from_home.error(), "overlay window only");
  set_current(std::nullopt);
  auto none = checkpoint_meeting(registry, *state, "main", 10, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "active meeting unavailable");
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
}

// An ordinary checkpoint works on a journal without any frames; only one that asks to finish needs
// a capture-v2 frame first. The refused call here differs from the accepted one before it in that
// flag and the duration.
TEST_F(CheckpointTest, FinishNeedsACaptureV2FrameFirst) {
  set_current(kMeetingA);
  ASSERT_TRUE(checkpoint_meeting(registry, *state, "main", 10, false));
  auto early = checkpoint_meeting(registry, *state, "main", 20, true);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "capture has not provided journaled transcript events");

  auto journal = open(kMeetingA);
  // A "finished" message carries no tokens into the journal, yet it counts as the capture-v2 frame
  // that the finish request needs.
  ASSERT_TRUE(journal_transcript_frame(journal, "K", relay_result("finished", kStreamA)));
  // The largest 32-bit value is accepted, not refused, and stored as kMaxRecoveryDurationSec.
  ASSERT_TRUE(checkpoint_meeting(registry, *state, "main", 4'294'967'295u, true));
  auto s = snapshot(journal);
  EXPECT_TRUE(s.finish_requested);
  EXPECT_EQ(s.duration_sec, kMaxRecoveryDurationSec);
  // A later checkpoint never clears the finish flag.
  ASSERT_TRUE(checkpoint_meeting(registry, *state, "main", 30, false));
  EXPECT_TRUE(snapshot(journal).finish_requested);
}

// The same cause gives two texts: without a session owner an ordinary checkpoint reports
// kCheckpointSaveFailed, while a finish request reports that the durable journal is unavailable.
TEST_F(CheckpointTest, JournalFailuresGiveTheUserText) {
  set_current(kMeetingA);
  // No session owner: the journal cannot be opened.
  owner = fail("not authenticated");
  auto unowned = checkpoint_meeting(registry, *state, "main", 10, false);
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error(), kCheckpointSaveFailed);
  auto finish = checkpoint_meeting(registry, *state, "main", 10, true);
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error(), "durable journal unavailable");
  // A journal that needs reopening refuses checkpoints with the same text.
  owner = std::string("user-1");
  // Needs the owner restored above, since a journal can't be opened without one.
  auto journal = open(kMeetingA);
  {
    // The inner block gives the lock back before checkpoint_meeting reaches the same journal.
    std::lock_guard guard(journal->mutex);
    journal->journal.needs_reopen = true;
  }
  auto refused = checkpoint_meeting(registry, *state, "main", 10, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCheckpointSaveFailed);
}

// Each row pairs a relay message with the exact record it must become, or with nullopt when it
// must not be journalled. Whole records are compared, so an extra or missing key fails as well.
TEST(TranscriptFrames, WhichMessagesBecomeFrames) {
  const Json tokens = Json::array({Json{{"text", "hi"}, {"event_id", "e:1"}, {"is_final", true}}});
  struct Case {
    const char* name;
    Json message;
    std::optional<Json> record;
  };
  // The variants below each change one thing in a message that is otherwise accepted, so their
  // rows test that one condition alone.
  Json v1 = relay_result("soniox", kStreamA, tokens);
  v1["timeline"] = "capture-v1";
  // A missing key differs from a null one: with content_cleared_at null the message is journalled
  // with a null clear_revision, but without the key it is not journalled.
  Json no_revision = relay_result("soniox", kStreamA, tokens);
  no_revision.erase("content_cleared_at");
  Json numeric_stream = relay_result("soniox", kStreamA, tokens);
  numeric_stream["stream_id"] = 7;
  // Missing tokens, by contrast, don't reject the message; the record gets an empty array.
  Json no_tokens = relay_result("soniox", kStreamA);
  no_tokens.erase("tokens");
  const Case cases[] = {
      {"soniox", relay_result("soniox", kStreamA, tokens, "2024-05-01T10:00:00Z"),
       Json{{"channel", "K"}, {"clear_revision", "2024-05-01T10:00:00Z"}, {"stream_id", kStreamA},
            {"tokens", tokens}, {"type", "frame"}}},
      {"finished drops tokens", relay_result("finished", kStreamA, tokens),
       Json{{"channel", "K"}, {"clear_revision", nullptr}, {"stream_id", kStreamA}, {"tokens", Json::array()},
            {"type", "frame"}}},
      {"soniox without tokens", no_tokens,
       Json{{"channel", "K"}, {"clear_revision", nullptr}, {"stream_id", kStreamA}, {"tokens", Json::array()},
            {"type", "frame"}}},
      {"capture-v1", v1, std::nullopt},
      {"no revision key", no_revision, std::nullopt},
      {"stream not text", numeric_stream, std::nullopt},
      {"keepalive", Json{{"type", "keepalive"}, {"timeline", "capture-v2"}}, std::nullopt},
      {"error", relay_result("error", kStreamA), std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(transcript_frame_record("K", c.message), c.record) << c.name;
  // Channel "X" is recorded as "M", whereas the rows above keep "K" as it is.
  EXPECT_EQ((*transcript_frame_record("X", relay_result("finished", kStreamA)))["channel"], "M");
}

TEST_F(CheckpointTest, FramesReachTheJournalAndRefusalsNeedReopening) {
  // Without a journal the frame is dropped and the call still succeeds.
  EXPECT_TRUE(journal_transcript_frame(nullptr, "M", relay_result("finished", kStreamA)));
  auto journal = open(kMeetingA);
  // The token has no event_id, so it is kept among the stream's drafts, which the size check below
  // counts.
  const Json tokens = Json::array({Json{{"text", "hi"}, {"segment_id", std::string(kStreamA) + ":0"}}});
  ASSERT_TRUE(journal_transcript_frame(journal, "M", relay_result("soniox", kStreamA, tokens)));
  // A copy of the state at this moment; later frames don't show in it, so a new snapshot is taken
  // after the next append.
  auto s = snapshot(journal);
  EXPECT_TRUE(s.capture_v2_seen);
  EXPECT_EQ(s.streams[kStreamA].size(), 1u);
  // "finished" empties the stream's drafts.
  ASSERT_TRUE(journal_transcript_frame(journal, "M", relay_result("finished", kStreamA)));
  EXPECT_TRUE(snapshot(journal).streams[kStreamA].empty());
  // Not journalled: nothing changes, success.
  Json v1 = relay_result("soniox", "not-hex", tokens);
  // The stream id is malformed here too, but the capture-v1 timeline means that the message is
  // never appended, so it succeeds. The same id under capture-v2 reaches the append below and is
  // refused.
  v1["timeline"] = "capture-v1";
  EXPECT_TRUE(journal_transcript_frame(journal, "M", v1));
  // A malformed stream id is the append's refusal.
  auto bad = journal_transcript_frame(journal, "M", relay_result("soniox", "not-hex", tokens));
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace virel::meeting
