// The finalisation against the service stand-in.
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "meeting/recovery_finalize.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

using FinalizeTest = BackendLifecycleTest;

// Follows one journal through the whole finalisation: a readback, an empty preflight batch, the
// words, an empty batch that finishes the meeting, and a readback to confirm it. After that the
// file goes and a single event is emitted. The other tests change one condition each and look at
// where this sequence stops.
TEST_F(FinalizeTest, UploadsFinishesVerifiesAndRemoves) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 3, true);
  auto done = finalize_meeting_recovery(svc, kMeetingA, true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(calls(kMeetingA), (std::vector<std::string>{"GET /", "POST /recovery", "POST /recovery", "POST /recovery", "GET /"}));
  auto bodies = recovery_bodies(kMeetingA);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["finish"], false);
  EXPECT_TRUE(bodies[0]["tokens"].empty());
  EXPECT_EQ(bodies[1]["tokens"].size(), 4u);  // three finals and the draft
  // The words travel with finish false. The meeting is closed by a separate batch, so a failure
  // while uploading leaves it open for another try.
  EXPECT_EQ(bodies[1]["finish"], false);
  EXPECT_EQ(bodies[2]["finish"], true);
  EXPECT_TRUE(bodies[2]["tokens"].empty());
  // The duration comes from the checkpoint inside the journal, not from the caller.
  EXPECT_EQ(bodies[2]["duration_sec"], 100);
  auto at_service = meeting_at_service(kMeetingA);
  EXPECT_EQ(at_service["status"], "finished");
  EXPECT_EQ(at_service["events"].size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_EQ(event_names(), std::vector<std::string>{"meeting-finished"});
  // Nothing left: a second run does nothing.
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingA, true));
  // The count stays at five: with the journal gone, the second run succeeds without asking the
  // service.
  EXPECT_EQ(calls(kMeetingA).size(), 5u);
}

TEST_F(FinalizeTest, ClosedStreamsKeepTheirFinalsButNotTheirDrafts) {
  seed(kMeetingA);
  control("POST", std::string("/__control/meetings/") + kMeetingA + "/closed", Json{{"stream_ids", {kStreamA}}});
  journal_with_transcript(kMeetingA, 2, true);
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingA, true));
  auto bodies = recovery_bodies(kMeetingA);
  ASSERT_EQ(bodies.size(), 3u);
  // The journal has two finals and a draft of the closed stream; the draft is left out, so two
  // tokens remain of three.
  EXPECT_EQ(bodies[1]["tokens"].size(), 2u);
}

TEST_F(FinalizeTest, UploadWithoutFinishKeepsTheJournal) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 1, false);
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingA, false));
  auto bodies = recovery_bodies(kMeetingA);
  ASSERT_EQ(bodies.size(), 3u);
  // The batch sequence has the same three steps as a finish, but the closing one must not carry
  // the flag, or a meeting that is still going on would end.
  for (const auto& b : bodies) EXPECT_EQ(b["finish"], false);
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_EQ(meeting_at_service(kMeetingA)["status"], "active");
  EXPECT_TRUE(event_names().empty());
}

TEST_F(FinalizeTest, NotFoundAnswers) {
  // A JSON 404: the meeting is gone; the journal goes too (with a warning), no upload.
  journal_with_transcript(kMeetingA, 2, true);
  // The meeting was never seeded, so the readback answers 404 in JSON. Words of a deleted meeting
  // have no place to go, and the run counts as done.
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingA, true));
  EXPECT_EQ(calls(kMeetingA), std::vector<std::string>{"GET /"});
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_EQ(event_names(), std::vector<std::string>{"meeting-finished"});

  // An HTML 404 is someone else's answer: an error, the journal stays.
  switches({{"html_404", true}});
  journal_with_transcript(kMeetingB, 2, true);
  auto html = finalize_meeting_recovery(svc, kMeetingB, true);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "HTTP 404 Not Found: meeting readback failed");
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingB)));
}

TEST_F(FinalizeTest, RefusalsKeepTheJournal) {
  struct Case {
    const char* name;
    Json seed_fields;
    Json switch_on;
    // Whether the journaled frame carries a clear revision. Combined with a service that has none,
    // this is the regressed case.
    bool journal_revision;
    std::string error;
  };
  const Case cases[] = {
      {"service without recovery support", Json::object(), Json{{"no_cleared_key", true}}, false,
       "server recovery capability unavailable"},
      {"revision regressed", Json{{"content_cleared_at", nullptr}}, Json::object(), true,
       "server clear revision regressed"},
      {"recovery endpoint missing", Json::object(), Json{{"no_recovery_endpoint", true}}, false,
       "recovery preflight returned HTTP 404"},
      {"readback fails", Json::object(), Json::object(), false, "HTTP 503 Service Unavailable: meeting readback failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    seed(kMeetingA, c.seed_fields);
    switches(c.switch_on);
    // This case needs a fault on the GET route instead of a switch, so it is told apart by its
    // name.
    if (std::string(c.name) == "readback fails") {
      ASSERT_TRUE(service->add_fault({{"path", std::string("/api/meetings/") + kMeetingA}, {"method", "GET"}, {"status", 503}}));
    }
    auto journal = open(kMeetingA);
    // Each journal gets one real word, so that the check for remaining events below has something
    // to lose.
    append(journal, frame(kStreamA, "M", c.journal_revision ? Json("2024-05-01T10:00:00Z") : Json(nullptr),
                          Json::array({final_token(kStreamA, 1)})));
    auto done = finalize_meeting_recovery(svc, kMeetingA, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingA)));
    EXPECT_FALSE(snapshot(journal).events.empty());
    // The registry keeps the journal open across rounds. Without removing both the file and the
    // entry, the next case would start with this one's word and revision.
    std::filesystem::remove(journal_path(kMeetingA));
    registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
  }
}

TEST_F(FinalizeTest, NewerServiceRevisionResetsTheJournalFirst) {
  // 12:00 at +02:00 is 10:00 UTC, the revision of the frame below. Comparing the texts would see a
  // difference and wrongly drop the word.
  seed(kMeetingA, Json{{"content_cleared_at", "2024-05-01T12:00:00+02:00"}});
  auto journal = open(kMeetingA);
  append(journal, frame(kStreamA, "M", "2024-05-01T10:00:00Z", Json::array({final_token(kStreamA, 1)})));
  // Same instant, other spelling: no reset; the event is uploaded.
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingA, true));
  EXPECT_EQ(meeting_at_service(kMeetingA)["events"].size(), 1u);

  // June is later than the frame's May revision: the meeting was cleared after the word was
  // recorded, so the word must not come back.
  seed(kMeetingB, Json{{"content_cleared_at", "2024-06-01T00:00:00Z"}});
  auto older = open(kMeetingB);
  append(older, frame(kStreamA, "M", "2024-05-01T10:00:00Z", Json::array({final_token(kStreamA, 1)})));
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingB, true));
  EXPECT_TRUE(meeting_at_service(kMeetingB)["events"].empty());
  // The first batch already names the service's revision, so the journal was reset before anything
  // was posted.
  EXPECT_EQ(recovery_bodies(kMeetingB)[0]["expected_content_cleared_at"], "2024-06-01T00:00:00Z");
}

TEST_F(FinalizeTest, LegacyJournals) {
  // Without capture-v2 content only a strict finish is possible, through PATCH when the service
  // has no recovery endpoint.
  seed(kMeetingA);
  auto journal = open(kMeetingA);
  // A checkpoint without any frame leaves the journal without capture-v2 content, which makes it a
  // legacy one.
  append(journal, checkpoint(75, false));
  auto upload_only = finalize_meeting_recovery(svc, kMeetingA, false);
  ASSERT_FALSE(upload_only);
  EXPECT_EQ(upload_only.error(), "legacy capture requires strict finalization");

  switches({{"no_recovery_endpoint", true}});
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingA, true));
  // The first GET belongs to the finalisation. The strict finish then reads the meeting, tries the
  // recovery endpoint, reads again after its 404, sends the PATCH and reads once more to confirm.
  // The earlier refused upload had left one GET, which makes six calls in all.
  EXPECT_EQ(calls(kMeetingA), (std::vector<std::string>{"GET /", "GET /", "POST /recovery", "GET /", "PATCH /finish", "GET /"}));
  auto patches = service->requests(std::string("/api/meetings/") + kMeetingA + "/finish");
  ASSERT_TRUE(patches);
  // Here the duration is known from the journal's checkpoint, so the PATCH carries it.
  EXPECT_EQ((*patches)[0]["json"], (Json{{"duration_sec", 75}}));
  EXPECT_EQ(meeting_at_service(kMeetingA)["duration_sec"], 75);
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
}

TEST_F(FinalizeTest, GuardsBeforeAnyRequest) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 1, true);
  finishing.set(kMeetingA, true);
  // While the finishing mark is set, words may still be added to the journal, so an upload now
  // could miss the last ones.
  EXPECT_EQ(finalize_meeting_recovery(svc, kMeetingA, true).error(), "local capture is still draining");
  finishing.set(kMeetingA, false);
  state->with([](core::AppStateFields& f) {
    f.current_meeting_id = kMeetingA;
    f.running = true;
  });
  EXPECT_EQ(finalize_meeting_recovery(svc, kMeetingA, true).error(), "local capture is still active");
  state->with([](core::AppStateFields& f) { f.running = false; });
  signed_in = false;
  EXPECT_EQ(finalize_meeting_recovery(svc, kMeetingA, true).error(), "recovery authorization unavailable");
  signed_in = true;
  // Covers the three refusals above together: draining, active capture and missing sign-in are
  // found before the service is contacted.
  EXPECT_TRUE(calls(kMeetingA).empty());
  // No journal: success without a request.
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingB, true));
  EXPECT_TRUE(calls(kMeetingB).empty());
}

TEST_F(FinalizeTest, OfflineFailsAndKeepsEverything) {
  // Points at a local port that refuses connections, so the attempt fails at the network level
  // without a long timeout.
  origin = "http://127.0.0.1:" + std::to_string(virel::testing::refused_port());
  journal_with_transcript(kMeetingA, 2, true);
  auto done = finalize_meeting_recovery(svc, kMeetingA, true);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("network: ")) << done.error();
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingA)));
}

}  // namespace
}  // namespace virel::meeting
