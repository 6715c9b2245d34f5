// The finish task, the finish and clear commands and the hand-off, against the service stand-in.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../support/log_capture.hpp"
#include "backend_fixture.hpp"
#include "meeting/meeting_finish.hpp"
#include "meeting/recovery_finalize.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

// Takes meetings to their end and then compares three places: the requests the service recorded,
// the journal file on disk, and the events and state fields of the application. A test seeds the
// meeting at the service, writes its journal, brings the state into the needed shape and calls the
// function under test with the shared svc. The outcome of saving the words is passed to the finish
// task as futures that are already settled, so those tests need no timing. Hand-off tests that do
// depend on time run on a manual clock.
std::shared_future<Status> signal(bool ok) {
  std::promise<Status> p;
  if (ok) p.set_value(Status{});
  else p.set_value(fail("not acknowledged"));
  return p.get_future().share();
}

// Destroying a promise without a value stores a broken_promise error, so get() on this future
// throws std::future_error instead of returning a Status. The finish task has to survive that and
// treat it like a failed confirmation.
std::shared_future<Status> dropped() {
  std::promise<Status> p;
  auto f = p.get_future().share();
  return f;  // the promise dies here: broken
}

class FinishTest : public BackendLifecycleTest {
 protected:
  // A stopped capture of meeting A, generation 7, waiting for its persistence outcome.
  void stopped_capture(bool earlier_failure = false) {
    // Generation 7 here equals the default of input(), which ties the task to this capture. The
    // stale case below moves only the state on to 8 and leaves the task at 7.
    state->with([&](core::AppStateFields& f) {
      f.current_meeting_id = kMeetingA;
      f.capture_generation = 7;
      f.capture_transition = true;
      f.persistence_failed = earlier_failure;
      f.drain_owner = std::make_pair(std::string(kMeetingA), std::uint64_t{7});
    });
    finishing.set(kMeetingA, true);
  }
  FinishTaskInput input(std::vector<std::shared_future<Status>> waits, std::uint64_t generation = 7) {
    return FinishTaskInput{kMeetingA, std::move(waits), generation, false};
  }
  // Without a capture-status event the result is null. Indexing that null by key gives null again
  // rather than throwing, so a missing event shows up as a failed comparison.
  nlohmann::ordered_json first_status() {
    std::lock_guard guard(events_mutex);
    for (const auto& e : events)
      if (e.first == "capture-status") return e.second;
    return nullptr;
  }
};

TEST_F(FinishTest, ConfirmedPersistenceFinishesWithOneRecoveryPost) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 2, true);
  stopped_capture();
  meeting_finish_task(svc, input({signal(true), signal(true)}));
  // Compared as text because ordered_json keeps insertion order: the order of the fields is
  // checked along with their values.
  EXPECT_EQ(first_status().dump(),
            R"({"running":false,"mic_ok":false,"loopback_ok":false,"error":null,"issue_code":null})");
  EXPECT_FALSE(finishing.contains(kMeetingA));
  // The fast path: read the meeting, send one recovery batch, read the meeting again to confirm.
  EXPECT_EQ(calls(kMeetingA), (std::vector<std::string>{"GET /", "POST /recovery", "GET /"}));
  auto bodies = recovery_bodies(kMeetingA);
  EXPECT_EQ(bodies[0]["finish"], true);
  // The journal holds two final words and a draft, yet none is sent: both signals were true, so
  // the batch only has to finish the meeting.
  EXPECT_TRUE(bodies[0]["tokens"].empty());
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"capture-status", "meeting-finished"}));
}

TEST_F(FinishTest, FailedOrDroppedSignalTakesTheFullRecovery) {
  for (bool use_drop : {false, true}) {
    SCOPED_TRACE(use_drop ? "dropped" : "false");
    ASSERT_TRUE(service->reset());
    // Both rounds use the same meeting, so the service has to start empty again. The events are
    // cleared as well because first_status() returns the earliest match and would otherwise report
    // the first round.
    events.clear();
    seed(kMeetingA);
    journal_with_transcript(kMeetingA, 2, true);
    stopped_capture();
    // One confirmed signal does not make up for the other: a single failed or broken one is enough
    // for the full recovery.
    meeting_finish_task(svc, input({signal(true), use_drop ? dropped() : signal(false)}));
    EXPECT_EQ(first_status()["issue_code"], "stt_persistence_failed");
    EXPECT_EQ(first_status()["error"], kPersistenceFailedText);
    auto bodies = recovery_bodies(kMeetingA);
    ASSERT_EQ(bodies.size(), 3u);  // preflight, the events, the finishing empty batch
    // Two final words plus the draft make three.
    EXPECT_EQ(bodies[1]["tokens"].size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
    // The removal clears the persistence issue of this capture again.
    state->with([](core::AppStateFields& f) {
      EXPECT_FALSE(f.persistence_failed);
      EXPECT_FALSE(f.issue_code.has_value());
    });
  }
}

TEST_F(FinishTest, StaleGenerationAndMissingJournalChangeNothingAtTheService) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 1, true);
  stopped_capture();
  // State 8 against task 7 means that a newer capture owns the state. The task may then only take
  // back its finishing mark: no event, no request, and the journal stays for a later pass.
  state->with([](core::AppStateFields& f) { f.capture_generation = 8; });
  meeting_finish_task(svc, input({signal(true)}));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(finishing.contains(kMeetingA));
  EXPECT_TRUE(calls(kMeetingA).empty());
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingA)));

  // Deleting the file is not enough to lose the journal, since the registry still holds it open
  // and would finish it from memory. Unregistering it as well makes the meeting one without a
  // journal.
  std::filesystem::remove(journal_path(kMeetingA));
  registry.unregister(recovery_owner_hash("user-1"), kMeetingA);
  stopped_capture();
  meeting_finish_task(svc, input({signal(true)}));
  EXPECT_EQ(event_names(), std::vector<std::string>{"capture-status"});
  EXPECT_TRUE(calls(kMeetingA).empty());
}

TEST_F(FinishTest, FastFinishWithoutRecoveryEndpointFallsBackAndKeepsTheJournal) {
  seed(kMeetingA);
  switches({{"no_recovery_endpoint", true}});
  journal_with_transcript(kMeetingA, 1, true);
  stopped_capture();
  meeting_finish_task(svc, input({signal(true)}));
  // The first three calls are the fast attempt, whose POST finds no endpoint. The last two are the
  // full recovery, which stops at its preflight for the same reason, so the journal has to stay.
  EXPECT_EQ(calls(kMeetingA), (std::vector<std::string>{"GET /", "POST /recovery", "GET /", "GET /", "POST /recovery"}));
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingA)));
  // The readback answering 404: removed without any POST.
  switches({{"no_recovery_endpoint", false}});
  // Drops the seeded meeting and the recorded calls, so the next readback finds nothing and the
  // list below holds just the new run.
  control("POST", "/__control/reset");
  events.clear();
  stopped_capture();
  meeting_finish_task(svc, input({signal(true)}));
  EXPECT_EQ(calls(kMeetingA), std::vector<std::string>{"GET /"});
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"capture-status", "meeting-finished"}));
}

TEST_F(FinishTest, FinishCommandRefusalsAndPendingStart) {
  // With neither a current meeting nor a pending start there is nothing to finish, which counts as
  // success.
  EXPECT_TRUE(finish_current_meeting(svc, 10, false));
  EXPECT_TRUE(events.empty());
  auto notify = state->with([](core::AppStateFields& f) {
    f.pending_start = 3;
    f.pending_autostart = core::PendingAutostart{};
    return f.meeting_change;
  });
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = notify->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)); });
  // The pause gives the waiter thread time to begin waiting before the command runs. The loop ends
  // when the command has cleared pending_start, and the waiter gives up by itself at its
  // five-second deadline.
  while (!woken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(finish_current_meeting(svc, std::nullopt, false));
    if (!state->with([](core::AppStateFields& f) { return f.pending_start.has_value(); })) break;
  }
  waiter.join();
  state->with([](core::AppStateFields& f) {
    EXPECT_FALSE(f.pending_start.has_value());
    EXPECT_FALSE(f.pending_autostart.has_value());
  });

  set_current(kMeetingA);
  state->with([](core::AppStateFields& f) { f.meeting_finishing = true; });
  // The Russian texts tell the user that a finish is already in progress and, further down, that
  // the recording has to be stopped first.
  EXPECT_EQ(finish_current_meeting(svc, 10, false).error(), "Завершение встречи уже выполняется");
  state->with([](core::AppStateFields& f) {
    f.meeting_finishing = false;
    f.running = true;
  });
  EXPECT_EQ(finish_current_meeting(svc, 10, false).error(), "Сначала остановите запись встречи");
  // A refused command must not leave the flag set, or the next attempt would be refused as already
  // in progress.
  EXPECT_FALSE(state->with([](core::AppStateFields& f) { return f.meeting_finishing; }));
}

TEST_F(FinishTest, OfflineCaptureV2FinishClosesLocallyAndTheNextPassFinalises) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 2, false);
  set_current(kMeetingA);
  // The stall of 4000 ms is longer than the 3500 ms allowed below, so a command that returns in
  // time cannot have waited for the answer.
  ASSERT_TRUE(service->add_fault({{"path", std::string("/api/meetings/") + kMeetingA}, {"stall_ms", 4000}}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish_current_meeting(svc, 120, true));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the service does get a short chance before the meeting is closed
  // locally.
  EXPECT_GE(took, std::chrono::milliseconds(1100));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"meeting-finished", "open-meeting"}));
  EXPECT_EQ(tray, std::vector<bool>{false});
  state->with([](core::AppStateFields& f) {
    EXPECT_FALSE(f.current_meeting_id.has_value());
    EXPECT_TRUE(f.meeting_finished);
    EXPECT_FALSE(f.meeting_finishing);
  });
  // The cancelled finalisation lets go of the lock; the journal keeps the finish intent.
  { std::lock_guard lock(registry.finalization_lock()); }
  // This stored intent is what lets a later pass finish the meeting after the command itself gave
  // up on the service.
  EXPECT_TRUE(snapshot(open(kMeetingA)).finish_requested);
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingA)));
  ASSERT_TRUE(service->clear_faults());
  events.clear();
  ASSERT_TRUE(finalize_meeting_recovery(svc, kMeetingA, true));
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_EQ(meeting_at_service(kMeetingA)["status"], "finished");
  // The journal was written with 100 seconds, so 120 or more proves that the length given to the
  // command was stored and survived the cancelled attempt.
  EXPECT_GE(meeting_at_service(kMeetingA)["duration_sec"].get<int>(), 120);
}

TEST_F(FinishTest, LegacyFinishNeedsTheService) {
  // No journal, unknown duration: computed from started_at, capped at four hours.
  const auto five_hours_ago = std::chrono::system_clock::now() - std::chrono::hours(5);
  // Formatted through gmtime because the text ends in Z; local time would shift the computed
  // duration by the zone offset.
  const std::time_t t = std::chrono::system_clock::to_time_t(five_hours_ago);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  seed(kMeetingA, Json{{"started_at", text}});
  switches({{"no_recovery_endpoint", true}});
  set_current(kMeetingA);
  ASSERT_TRUE(finish_current_meeting(svc, std::nullopt, false));
  auto bodies = recovery_bodies(kMeetingA);
  ASSERT_EQ(bodies.size(), 1u);
  // Five hours are 18,000 seconds; the cap of four hours turns them into 14,400.
  EXPECT_EQ(bodies[0]["duration_sec"], 14'400);
  auto patches = service->requests(std::string("/api/meetings/") + kMeetingA + "/finish");
  ASSERT_EQ(patches->size(), 1u);
  // The caller knew no duration, and the computed one goes into the recovery batch alone. The
  // PATCH that follows the missing endpoint has no body.
  EXPECT_TRUE((*patches)[0]["json"].is_null());
  EXPECT_TRUE((*patches)[0]["body"].is_null() || (*patches)[0]["body"] == "");
  EXPECT_FALSE(state->with([](core::AppStateFields& f) { return f.current_meeting_id.has_value(); }));

  // Offline: the meeting stays current and the finish can be tried again.
  origin = "http://127.0.0.1:" + std::to_string(virel::testing::refused_port());
  events.clear();
  set_current(kMeetingB);
  auto offline = finish_current_meeting(svc, 30, false);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("network: "));
  state->with([](core::AppStateFields& f) {
    EXPECT_EQ(f.current_meeting_id, kMeetingB);
    // The flag has to be released after the failure too, since a set flag makes the next finish
    // command refuse.
    EXPECT_FALSE(f.meeting_finishing);
  });
  EXPECT_TRUE(events.empty());
}

TEST_F(FinishTest, ClearRetriesCapsAndMovesTheJournal) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 2, false);
  set_current(kMeetingA);
  const std::string clear = std::string("/api/meetings/") + kMeetingA + "/clear";
  // The window name is checked first. This call leaves no request behind, as the count of three
  // below includes only the retries of the next one.
  EXPECT_EQ(clear_current_meeting(svc, "home", 10).error(), "overlay window only");
  // Two answers of 503 are retried and the third attempt succeeds, which gives the three requests
  // counted below.
  ASSERT_TRUE(service->add_fault({{"path", clear}, {"status", 503}, {"times", 2}}));
  auto cleared = clear_current_meeting(svc, "main", 100'000);
  ASSERT_TRUE(cleared) << cleared.error();
  // 100,000 seconds are capped at one day, 86,400, and the capped value is what the service
  // receives.
  EXPECT_EQ(*cleared, 86'400u);
  auto posts = service->requests(clear);
  ASSERT_EQ(posts->size(), 3u);
  EXPECT_EQ((*posts)[2]["json"], (Json{{"duration_sec", 86'400}}));
  auto s = snapshot(open(kMeetingA));
  EXPECT_TRUE(s.events.empty());
  EXPECT_TRUE(s.clear_revision.has_value());
  // Clearing drops the words and takes over the new revision but leaves the journal's own duration
  // of 100 alone.
  EXPECT_EQ(s.duration_sec, 100u);

  ASSERT_TRUE(service->reset());
  seed(kMeetingA);
  // A 400 is final, so one request is expected. The body of 300 characters is cut to 200 in the
  // error text.
  ASSERT_TRUE(service->add_fault({{"path", clear}, {"status", 400}, {"body", std::string(300, 'z')}}));
  auto refused = clear_current_meeting(svc, "main", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HTTP 400: " + std::string(200, 'z'));
  EXPECT_EQ(service->requests(clear)->size(), 1u);

  set_current(std::nullopt);
  EXPECT_EQ(clear_current_meeting(svc, "main", 5).error(), "active meeting is unavailable");
}

TEST_F(FinishTest, HandoffFinishesWaitingJournalsAndSkipsTheRest) {
  ASSERT_TRUE(wait_recovery_handoff(svc));  // no folder yet
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 1, false);  // not current: finished
  journal_with_transcript(kMeetingB, 1, false);  // current, no finish requested: skipped
  set_current(kMeetingB);
  const auto dir = journal_path(kMeetingA).parent_path();
  write_bytes(dir / "notes.txt", "x");
  // The extension matches but abc is not a meeting id, so the entry must not be taken for a
  // journal.
  write_bytes(dir / "abc.journal", "x");
  // A journal that can never be read: skipped with a warning, its file untouched.
  const std::string broken = "323e4567-e89b-12d3-a456-426614174002";
  // The length field says 0x1c, which is 28 and exactly the number of bytes that follow. The
  // record is therefore complete and fails to authenticate, where a shorter one would be cut off
  // as a torn tail. The explicit length 4 is needed because the literal contains zero bytes.
  std::string garbage = std::string("\x1c\x00\x00\x00", 4) + std::string(28, '\x01');
  write_bytes(dir / (broken + ".journal"), garbage);
  ASSERT_TRUE(wait_recovery_handoff(svc));
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
  EXPECT_TRUE(std::filesystem::exists(journal_path(kMeetingB)));
  EXPECT_EQ(read_bytes(dir / (broken + ".journal")), garbage);
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
}

TEST_F(FinishTest, HandoffWaitsForADrainingMeeting) {
  auto clock = std::make_shared<runtime::ManualClock>();
  svc.clock = clock;
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 1, true);
  finishing.set(kMeetingA, true);
  auto first = std::async(std::launch::async, [&] { return wait_recovery_handoff(svc); });
  // Advancing the clock before the hand-off sleeps on it could go unnoticed, so each step first
  // waits until a sleeper is registered.
  ASSERT_TRUE(clock->wait_for_waiters(1, std::chrono::seconds(5)));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock->wait_for_waiters(1, std::chrono::seconds(5)));
  // Cleared before the clock moves, so that the check made after the next wake-up already sees the
  // meeting as drained.
  finishing.set(kMeetingA, false);
  clock->advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(first.get());
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));

  journal_with_transcript(kMeetingA, 1, true);
  finishing.set(kMeetingA, true);
  auto second = std::async(std::launch::async, [&] { return wait_recovery_handoff(svc); });
  ASSERT_TRUE(clock->wait_for_waiters(1, std::chrono::seconds(5)));
  // Two seconds were still within the allowed wait; 36 seconds are beyond it, and the hand-off
  // gives up with an error.
  clock->advance(std::chrono::seconds(36));
  auto outcome = second.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "local capture is still draining");
}

// One entry that can never be opened must not refuse every new meeting; it stays on disk.
TEST_F(FinishTest, HandoffSetsAsideEntriesThatCannotBeOpened) {
  const std::string broken = "323e4567-e89b-12d3-a456-426614174002";
  struct Case {
    const char* name;
    bool folder;
  };
  for (const auto& c : {Case{"a folder named like a journal", true}, Case{"a file whose content is not a journal", false}}) {
    SCOPED_TRACE(c.name);
    virel::testing::LogCapture logs;
    ASSERT_TRUE(service->reset());
    seed(kMeetingA);
    journal_with_transcript(kMeetingA, 1, true);
    const auto entry = journal_path(kMeetingA).parent_path() / (broken + ".journal");
    // Read as a little-endian length, the first four letters give a number far above the 1,000,000
    // a record may have, so the file is refused as damaged and not cut as a torn tail.
    if (c.folder) std::filesystem::create_directory(entry);
    else write_bytes(entry, "plain text\n");
    auto handed = wait_recovery_handoff(svc);
    ASSERT_TRUE(handed) << handed.error();
    // The readable journal of the same folder has to be delivered even though its neighbour cannot
    // be opened.
    EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
    EXPECT_TRUE(std::filesystem::exists(entry));
    auto warned = logs.with_message("recovery journal cannot be opened: set aside, left in place");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("meeting_id"), broken);
    // The entry may be a folder, and the next round writes a plain file at the same path.
    std::filesystem::remove_all(entry);
  }
}

// The journal file of a stopped meeting vanished; its journal is still open. Finishing it must send
// its words, not take the missing file for a meeting without a journal.
TEST_F(FinishTest, AJournalWhoseFileVanishedIsStillFinishedWithItsWords) {
  seed(kMeetingA);
  journal_with_transcript(kMeetingA, 3, true);
  // The journal is not unregistered here, unlike in the missing-journal case, so the registry
  // still has its words in memory.
  std::filesystem::remove(journal_path(kMeetingA));
  auto done = finalize_meeting_recovery(svc, kMeetingA, true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(meeting_at_service(kMeetingA)["status"], "finished");
  EXPECT_EQ(uploaded_tokens(kMeetingA), 4u);  // three final words and the draft
  // If the finish wrote the file again on its way, it must also have removed it at the end.
  EXPECT_FALSE(std::filesystem::exists(journal_path(kMeetingA)));
}

}  // namespace
}  // namespace virel::meeting
