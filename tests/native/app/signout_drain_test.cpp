// The meeting drain of sign-out: it waits in 20 ms steps while a capture start or stop runs,
// stops a running capture or current meeting through the stop body, retries while the capture
// still runs, then resets the per-meeting fields, cancels the coach request and wakes waiters.
#include <gtest/gtest.h>

#include <thread>

#include "app/signout_drain.hpp"

namespace virel::app {
namespace {

struct Script {
  core::AppState state;
  int stops = 0, sleeps = 0;
  std::vector<std::chrono::milliseconds> slept;
  std::function<Status(core::AppState&, int)> on_stop = [](core::AppState&, int) { return Status{}; };
  std::function<void(core::AppState&, int)> on_sleep = [](core::AppState&, int) {};
  void run() {
    drain_meeting_for_signout(state, {[this] { return on_stop(state, ++stops); },
                                      [this](std::chrono::milliseconds d) {
                                        slept.push_back(d);
                                        on_sleep(state, ++sleeps);
                                      }});
  }
};

TEST(SignOutDrain, IdleStateStopsNothing) {
  Script s;
  s.run();
  EXPECT_EQ(s.stops, 0);
  EXPECT_EQ(s.sleeps, 0);
}

TEST(SignOutDrain, WaitsInTwentyMillisecondStepsWhileAStopOrStartRuns) {
  Script s;
  s.state.with([](core::AppStateFields& f) { f.capture_transition = true; f.running = true; });
  s.on_sleep = [](core::AppState& st, int n) {
    if (n == 3) st.with([](core::AppStateFields& f) { f.capture_transition = false; f.running = false; });
  };
  s.run();
  EXPECT_EQ(s.sleeps, 3);
  EXPECT_EQ(s.slept, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(20)));
  EXPECT_EQ(s.stops, 0) << "the finish ended the capture: nothing left to stop";
}

TEST(SignOutDrain, StopsAMeetingAndResetsThePerMeetingFields) {
  struct Row {
    const char* name;
    std::function<void(core::AppStateFields&)> setup;
    Status stop_result;
  } rows[] = {
      {"current meeting", [](core::AppStateFields& f) { f.current_meeting_id = "m-1"; }, {}},
      {"pending start", [](core::AppStateFields& f) { f.pending_start = 4; }, {}},
      {"coach request", [](core::AppStateFields& f) { f.coach_request = core::CoachRequest{"r", core::CancelOnDrop()}; }, {}},
      {"stop fails", [](core::AppStateFields& f) { f.current_meeting_id = "m-1"; },
       fail(std::string("no capture to stop"))},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Script s;
    bool cancelled = false;
    s.state.with([&](core::AppStateFields& f) {
      row.setup(f);
      if (f.coach_request) f.coach_request->cancel = core::CancelOnDrop([&] { cancelled = true; });
      f.pending_autostart = core::PendingAutostart{};
      f.overlay_reveal_blocking = true;
    });
    std::shared_ptr<core::Notifier> change = s.state.with([](core::AppStateFields& f) { return f.meeting_change; });
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
      change->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      woken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the waiter block first
    s.on_stop = [&](core::AppState&, int) { return row.stop_result; };
    s.run();
    waiter.join();
    EXPECT_EQ(s.stops, 1);
    EXPECT_TRUE(woken);
    s.state.with([&](core::AppStateFields& f) {
      EXPECT_FALSE(f.current_meeting_id);
      EXPECT_FALSE(f.pending_start);
      EXPECT_FALSE(f.pending_autostart);
      EXPECT_FALSE(f.coach_request);
      EXPECT_FALSE(f.overlay_reveal_blocking);
    });
    if (std::string(row.name) == "coach request") {
      EXPECT_TRUE(cancelled);
    }
  }
}

TEST(SignOutDrain, AFailedStopIsRetriedWhileTheCaptureRuns) {
  Script s;
  s.state.with([](core::AppStateFields& f) { f.running = true; });
  // The first stop fails while a stop of someone else is under way; the second fails plainly
  // and the capture still runs; the third succeeds.
  s.on_stop = [](core::AppState& st, int n) -> Status {
    if (n == 1) {
      st.with([](core::AppStateFields& f) { f.capture_transition = true; });
      return fail(std::string("busy"));
    }
    if (n == 2) return fail(std::string("device stuck"));
    st.with([](core::AppStateFields& f) { f.running = false; });
    return {};
  };
  s.on_sleep = [](core::AppState& st, int) { st.with([](core::AppStateFields& f) { f.capture_transition = false; }); };
  s.run();
  EXPECT_EQ(s.stops, 3);
  EXPECT_EQ(s.sleeps, 2);
}

}  // namespace
}  // namespace virel::app
