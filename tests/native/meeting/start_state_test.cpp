// The meeting start state: generations, bind, cancel, failure clean-up and the readiness test.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "meeting/start_state.hpp"

namespace virel::meeting {
namespace {

TEST(StartState, GenerationsCountFromOneAndWrapPastZero) {
  core::AppStateFields f;
  EXPECT_EQ(hand_out_start_generation(f), 1u);
  EXPECT_EQ(f.pending_start, 1u);
  f.pending_start.reset();
  // Clearing the pending start does not touch the counter, so a generation is not used again for
  // the next start.
  EXPECT_EQ(hand_out_start_generation(f), 2u);
  // From one below the maximum the next start gets the maximum itself. One more would wrap to 0,
  // which is skipped, so the count goes on at 1.
  f.start_generation_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(hand_out_start_generation(f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(hand_out_start_generation(f), 1u);
  EXPECT_EQ(f.start_generation_counter, 1u);
}

TEST(StartState, OnlyThePendingGenerationBindsOrCancels) {
  core::AppState state;
  state.with([](core::AppStateFields& f) {
    // The second call replaces the first as the pending start, which makes generation 1 outdated.
    hand_out_start_generation(f);
    hand_out_start_generation(f);  // generation 2 pending
    f.pending_autostart = core::PendingAutostart{std::nullopt, 0, kDefaultCapSeconds};
  });
  // An older generation can neither bind nor cancel, and a cancel without a generation does not
  // match a pending one either. The block below checks that these refusals changed nothing.
  EXPECT_FALSE(bind_pending_start(state, 1, "m"));
  EXPECT_FALSE(cancel_pending_start(state, 1));
  EXPECT_FALSE(cancel_pending_start(state, std::nullopt));
  state.with([](core::AppStateFields& f) {
    EXPECT_EQ(f.pending_start, 2u);
    EXPECT_TRUE(f.pending_autostart.has_value());
    EXPECT_FALSE(f.current_meeting_id.has_value());
  });
  // A bind keeps the autostart for the overlay; a cancel drops it.
  EXPECT_TRUE(bind_pending_start(state, 2, "m"));
  state.with([](core::AppStateFields& f) {
    EXPECT_FALSE(f.pending_start.has_value());
    EXPECT_EQ(f.current_meeting_id, "m");
    EXPECT_TRUE(f.pending_autostart.has_value());
  });
  // The counter stood at 2, so this start is generation 3. The autostart from before the bind is
  // still there, which lets the cancel show that it drops it.
  state.with([](core::AppStateFields& f) {
    f.current_meeting_id.reset();
    hand_out_start_generation(f);
  });
  EXPECT_TRUE(cancel_pending_start(state, 3));
  state.with([](core::AppStateFields& f) {
    EXPECT_FALSE(f.pending_start.has_value());
    EXPECT_FALSE(f.pending_autostart.has_value());
  });
}

TEST(StartState, BindWakesAWaiterThatArmedBeforeReading) {
  core::AppState state;
  // The notifier is fetched under the same lock that reads the state, before the binding thread
  // exists.
  auto notify = state.with([](core::AppStateFields& f) {
    hand_out_start_generation(f);
    return f.meeting_change;
  });
  std::thread binder([&] {
    // The pause gives the main thread time to enter its wait, since a wake that comes too early is
    // not kept. The 5-second limit below only stops a lost wake from hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bind_pending_start(state, 1, "m");
  });
  bool woken = notify->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // The thread is joined before any check, because destroying a std::thread that is still joinable
  // ends the program.
  binder.join();
  EXPECT_TRUE(woken);
  // A wake with nobody waiting is not remembered.
  EXPECT_FALSE(notify->try_take());
}

TEST(StartState, FailedStartClearsOnlyItsOwnMeeting) {
  core::AppStateFields f;
  f.current_meeting_id = "other";
  f.pending_autostart = core::PendingAutostart{};
  // The failed meeting is not the current one, so both the meeting and the autostart stay. A late
  // failure of an old start must not remove the meeting that followed it.
  clear_failed_start(f, "failed");
  EXPECT_EQ(f.current_meeting_id, "other");
  EXPECT_TRUE(f.pending_autostart.has_value());
  clear_failed_start(f, "other");
  EXPECT_FALSE(f.current_meeting_id.has_value());
  EXPECT_FALSE(f.pending_autostart.has_value());
}

TEST(StartState, ReadinessTable) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    bool running;
    std::optional<std::string> issue;
    std::uint8_t started, intake, connected, reconnecting;
    Readiness expected;
  };
  // The meeting id is decisive first: with none or another one, full channels do not help. An
  // issue code ends the wait only while the capture is stopped. Channel sets are bit masks in
  // which 1 is the microphone and 2 the loopback, and a channel must be in all of them: started 1,
  // intake 3 and connected 2 share no bit, so the capture is not ready. Any reconnecting bit also
  // holds it back.
  const Case cases[] = {
      {"no meeting", std::nullopt, true, {}, 3, 3, 3, 0, Readiness::give_up},
      {"another meeting", "other", true, {}, 3, 3, 3, 0, Readiness::give_up},
      {"issue while stopped", "m", false, "loopback_unavailable", 0, 0, 0, 0, Readiness::give_up},
      {"issue while running", "m", true, "stt_reconnecting", 3, 3, 3, 0, Readiness::ready},
      {"not running yet", "m", false, {}, 3, 3, 3, 0, Readiness::not_yet},
      {"all channels", "m", true, {}, 3, 3, 3, 0, Readiness::ready},
      {"mic not connected", "m", true, {}, 3, 3, 2, 0, Readiness::not_yet},
      {"loopback not taking in", "m", true, {}, 3, 1, 3, 0, Readiness::not_yet},
      {"sets only overlap on mic", "m", true, {}, 1, 3, 2, 0, Readiness::not_yet},
      {"reconnecting", "m", true, {}, 3, 3, 3, 2, Readiness::not_yet},
  };
  for (const auto& c : cases) {
    core::AppStateFields f;
    f.current_meeting_id = c.current;
    f.running = c.running;
    f.issue_code = c.issue;
    f.started_channels = c.started;
    // These two sets are written through pointers held by the fields, unlike the plain started set
    // above.
    f.intake_channels->store(c.intake);
    f.connected_channels->store(c.connected);
    f.stt_reconnecting = c.reconnecting;
    EXPECT_EQ(capture_readiness(f, "m"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace virel::meeting
