// Client session id, AppState's shared pieces (mute cells, notifier, autostart and coach slots,
// the capture stop), start-up phases and the update gate.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <unistd.h>

#include "core/app_state.hpp"
#include "core/session_id.hpp"
#include "core/update_gate.hpp"

namespace virel::core {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Checks the rules that keep shared application state consistent when several threads or callers
// touch it. State is changed inside AppState::with, which hands the fields to a lambda, and
// results are read back through status calls and snapshots. Work that calls out, such as stop
// signals, is collected under with and fired after it returns. The gate tests use a fixture with a
// gate, an idle app and switchable idleness answers; each claim returns a guard that gives its
// unit back on release or destruction, except an exit, which is final. Race tests start both
// threads from a barrier and repeat 200 rounds.
TEST(ClientSessionId, Format) {
  // Fractions of a second are dropped, not rounded: 999 ms past 1767225600 still prints
  // 1767225600.
  EXPECT_EQ(format_client_session_id(SysTime(1767225600s + 999ms), 4242), "1767225600-4242");
  // A clock before 1970 reads 0 seconds.
  EXPECT_EQ(format_client_session_id(SysTime(-5s), 7), "0-7");
  // Here truncation would give 0 and rounding down would give -1, so the result must hold at 0
  // either way; a minus sign would add a second hyphen.
  EXPECT_EQ(format_client_session_id(SysTime(-300ms), 7), "0-7");
  // The same second and pid give the same id; another pid differs.
  EXPECT_EQ(format_client_session_id(SysTime(10s), 1), format_client_session_id(SysTime(10s + 900ms), 1));
  // Within one second only the pid tells two ids apart.
  EXPECT_NE(format_client_session_id(SysTime(10s), 1), format_client_session_id(SysTime(10s), 2));

  std::string live = make_client_session_id();
  auto hyphen = live.find('-');
  ASSERT_NE(hyphen, std::string::npos) << live;
  EXPECT_GT(hyphen, 0u);
  // Digits and exactly one hyphen, with something before it, mean the id can be split at the
  // hyphen without ambiguity.
  EXPECT_EQ(live.find_first_not_of("0123456789-"), std::string::npos) << live;
  EXPECT_EQ(live.find('-', hyphen + 1), std::string::npos) << live;
  EXPECT_TRUE(live.ends_with("-" + std::to_string(::getpid())));
}

TEST(MuteCell, ChangesCountAndWakeOnlyOnRealChange) {
  MuteCell cell;
  // The word packs two things: bit 0 is the mute flag and the bits above it count the changes.
  EXPECT_EQ(cell.word(), 0u);
  EXPECT_FALSE(cell.set(false));  // same value: nothing changes, nobody is woken
  EXPECT_EQ(cell.word(), 0u);
  EXPECT_FALSE(cell.notifier().try_take());

  EXPECT_TRUE(cell.set(true));
  EXPECT_EQ(cell.word(), 3u);  // +2 and bit 0
  EXPECT_TRUE(cell.muted());
  EXPECT_TRUE(cell.notifier().try_take());  // stored wake-up: nobody was waiting
  EXPECT_FALSE(cell.set(true));
  EXPECT_TRUE(cell.set(false));
  // Unmuting adds 2 and clears bit 0, so 3 becomes 4, and 4 shifted right by one gives the 2
  // changes expected below. The refused set(true) in between added nothing.
  EXPECT_EQ(cell.word(), 4u);
  EXPECT_EQ(cell.changes(), 2u);
}

// How many calls change the value depends on the interleaving, so no fixed total is expected.
// Instead set must return true exactly once for each change it counts; if the flag and the count
// were updated separately, the two totals could drift apart.
TEST(MuteCell, ConcurrentTogglesCountEveryChange) {
  MuteCell cell;
  std::atomic<int> changed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Adding t shifts the pattern, so even and odd threads begin with opposite values and keep
      // contending for the flag.
      for (int i = 0; i < 1000; ++i) changed += cell.set(((i + t) % 2) == 0) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cell.changes(), static_cast<std::uint64_t>(changed.load()));
}

TEST(Notifier, StoredWakeUpAndBroadcast) {
  Notifier n;
  n.notify_one();
  n.notify_one();  // one stored wake-up at most
  // The stored wake-up lets this return without another thread; if notify_one kept nothing, the
  // test would hang here.
  n.wait();        // consumes it at once
  EXPECT_FALSE(n.try_take());

  std::atomic<int> woken{0};
  std::thread a([&] { n.wait(); ++woken; });
  std::thread b([&] { n.wait(); ++woken; });
  // notify_waiters stores nothing: keep broadcasting until both waiters have left.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (woken.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    n.notify_waiters();
    std::this_thread::yield();
  }
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  // Even after many broadcasts nothing is left stored, so a later waiter cannot be woken by an old
  // one.
  EXPECT_FALSE(n.try_take());
}

TEST(AppState, TakePendingAutostartOnce) {
  AppState state;
  state.with([](AppStateFields& f) { f.pending_autostart = PendingAutostart{"m-1", 42, 3600}; });
  // Taking the entry empties the slot, so a second caller gets nothing and the same meeting cannot
  // be started twice from it.
  auto first = state.take_pending_autostart();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->meeting_id, "m-1");
  EXPECT_EQ(first->elapsed_sec, 42u);
  EXPECT_FALSE(state.take_pending_autostart());
}

TEST(AppState, CoachCancelOnlyForSameIdOrNone) {
  AppState state;
  int cancelled = 0;
  // The callback counts cancellations, so the counts below also show that moving the request into
  // its slot does not fire it.
  auto install = [&](std::string id) {
    state.with([&](AppStateFields& f) { f.coach_request = CoachRequest{id, CancelOnDrop([&] { ++cancelled; })}; });
  };
  install("req-a");
  EXPECT_FALSE(state.cancel_coach_request(std::string("req-b")));
  EXPECT_EQ(cancelled, 0);  // the running request goes on
  EXPECT_TRUE(state.cancel_coach_request(std::string("req-a")));
  EXPECT_EQ(cancelled, 1);
  // The slot is already empty, so even a cancel that names no id reports false and runs no
  // callback.
  EXPECT_FALSE(state.cancel_coach_request(std::nullopt));
  install("req-c");
  // With no id given, whichever request is installed gets cancelled.
  EXPECT_TRUE(state.cancel_coach_request(std::nullopt));
  EXPECT_EQ(cancelled, 2);
}

TEST(AppState, SecondStopKeepsFirstReasonAndFiresOnce) {
  AppState state;
  int signals = 0, thread_stops = 0;
  // The lambda's result is handed back by with, so marking happens while the fields are held and
  // fire() runs the callbacks afterwards. Callbacks that reach back into the state therefore do
  // not run inside with.
  CaptureStopWork work = state.with([&](AppStateFields& f) {
    f.running = f.mic_ok = f.loopback_ok = f.capture_started = true;
    f.stt_reconnecting = kSttReconnectingMic;
    f.mic_active_flag->store(true);
    f.mic_stop_signal = [&] { ++signals; };
    f.loopback_stop_signal = [&] { ++signals; };
    f.mic_thread_stop = [&] { ++thread_stops; };
    // A watermark queue is put in place only so that its removal by the stop can be checked at the
    // end.
    f.mic_watermark = new_watermark_request_queue(4).first;
    return AppState::mark_capture_stopping(f, "Микрофон отключён", "mic_disconnected");
  });
  work.fire();
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(thread_stops, 1);

  // The first call moved the callbacks out of the fields, so this work object is empty and firing
  // it leaves the count at 2.
  CaptureStopWork again = state.with(
      [](AppStateFields& f) { return AppState::mark_capture_stopping(f, "later", "duration_limit"); });
  again.fire();
  EXPECT_EQ(signals, 2);  // nothing left to fire

  auto status = state.capture_status();
  EXPECT_EQ(status, (CaptureStatus{false, false, false, "Микрофон отключён", "mic_disconnected"}));

  // The first stop of a capture that gives no reason clears an old one; a later reason is ignored.
  AppState plain;
  // The old error stands for one left from before the stop. Both marks run in one with call, so
  // nothing can change the fields between them.
  plain.with([](AppStateFields& f) {
    f.running = true;
    f.error = "old";
    f.issue_code = "stt_reconnecting";
    (void)AppState::mark_capture_stopping(f, std::nullopt, std::nullopt);
    (void)AppState::mark_capture_stopping(f, "later", "duration_limit");
  });
  // A stop without a reason still counts as the first, so an empty error cannot be used to tell
  // whether a stop has already happened.
  EXPECT_EQ(plain.capture_status(), (CaptureStatus{false, false, false, std::nullopt, std::nullopt}));
  // These fields are not part of the capture status, so they are read directly.
  state.with([](AppStateFields& f) {
    EXPECT_TRUE(f.capture_stopping);
    EXPECT_FALSE(f.capture_started);
    EXPECT_EQ(f.stt_reconnecting, 0);
    EXPECT_FALSE(f.mic_active_flag->load());
    EXPECT_FALSE(f.mic_watermark);
  });
}

TEST(StartupPhaseState, FirstReportOnlyWithElapsedMs) {
  // Times are passed in rather than read from the clock, so the exact figures can be checked
  // without sleeping.
  auto t0 = std::chrono::steady_clock::now();
  StartupPhaseState phases(t0);
  EXPECT_EQ(phases.accept("home_script_loaded", t0 + 250ms), 250u);
  EXPECT_EQ(phases.accept("home_script_loaded", t0 + 900ms), std::nullopt);
  // Elapsed time runs from the start, not from the previous phase, so 1200 ms is reported and not
  // the 950 ms since the first one.
  EXPECT_EQ(phases.accept("auth_restored", t0 + 1200ms), 1200u);
}

// The update gate with scripted idleness answers.
struct GateFixture : ::testing::Test {
  UpdateGate gate;
  AppState app;
  bool journals_idle = true;
  // The first callback reports on the journals and the second weighs that answer with the app's
  // fields. A test can thus make the app busy by clearing journals_idle or by setting a field such
  // as current_meeting_id.
  GateIdleness idleness{[this] { return journals_idle; },
                        [](const AppStateFields& f, bool journals) {
                          return journals && !f.running && !f.current_meeting_id && !f.pending_start &&
                                 !f.capture_transition && f.persistence_waits.empty() && !f.meeting_finishing &&
                                 !f.persistence_failed;
                        }};
};

TEST_F(GateFixture, CheckIsExclusiveAndReleasedByDrop) {
  {
    // The guard must stay in a variable: checking lasts as long as it lives, which is why the
    // second attempt is refused.
    auto check = begin_update_check(gate);
    ASSERT_TRUE(check);
    EXPECT_FALSE(begin_update_check(gate));
    // A hold is granted while checking; an install is refused until the hold is released.
    auto hold = hold_update_gate(gate);
    ASSERT_TRUE(hold);
    EXPECT_FALSE(gate.claim_update_install(app, idleness));
    release_update_gate(std::move(*hold));
    // The check guard is still alive here, so a running check does not by itself block an install;
    // only the hold did.
    auto install = gate.claim_update_install(app, idleness);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->kind(), GateGuardKind::Install);
    // Dropped without releasing (a cancelled run): the destructors give the units back.
  }
  EXPECT_EQ(gate.snapshot().checking, false);
  EXPECT_EQ(gate.snapshot().installing, false);
  // Succeeding again shows that the gate is usable after the guards were dropped, not merely that
  // the flags read false.
  EXPECT_TRUE(begin_update_check(gate));
}

TEST_F(GateFixture, HoldsRefusedWhileInstallingOrExiting) {
  // The app is idle throughout this test, so each refusal comes from the gate's own state.
  auto install = gate.claim_update_install(app, idleness);
  ASSERT_TRUE(install);
  EXPECT_FALSE(hold_update_gate(gate));
  EXPECT_FALSE(gate.claim_exit(&app, idleness));  // installing: no exit
  install->release();
  install->release();  // a second release gives nothing back twice
  EXPECT_FALSE(gate.snapshot().installing);

  int exit_code = -1;
  // The exit callback runs only once the claim is won, with code 0; starting from -1 shows that it
  // was really called.
  EXPECT_TRUE(claim_exit_from_update_gate(&gate, &app, idleness, [&](int code) { exit_code = code; }));
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(hold_update_gate(gate));
  EXPECT_FALSE(gate.claim_update_install(app, idleness));
  EXPECT_TRUE(gate.snapshot().exiting);  // never cleared
}

TEST_F(GateFixture, ExitRefusedWithHoldOrBusyOrUnregistered) {
  int exits = 0;
  auto count_exit = [&](int) { ++exits; };
  // A missing gate or app refuses the exit without calling back, rather than treating it as
  // nothing to wait for.
  EXPECT_FALSE(claim_exit_from_update_gate(nullptr, &app, idleness, count_exit));
  EXPECT_FALSE(claim_exit_from_update_gate(&gate, nullptr, idleness, count_exit));

  auto hold = hold_update_gate(gate);
  GateState before = gate.snapshot();
  EXPECT_FALSE(claim_exit_from_update_gate(&gate, &app, idleness, count_exit));
  // A refused exit must leave the gate as it was. Were exiting left set, later holds and installs
  // would be refused for good.
  GateState after = gate.snapshot();
  EXPECT_EQ(after.holds, before.holds);
  EXPECT_FALSE(after.exiting);
  // Dropping the hold leaves idleness as the only possible reason for the refusals that follow.
  hold.reset();

  journals_idle = false;
  EXPECT_FALSE(gate.claim_update_install(app, idleness));
  EXPECT_FALSE(claim_exit_from_update_gate(&gate, &app, idleness, count_exit));
  // Restored before the meeting id is set, so each cause of busyness is tested alone.
  journals_idle = true;
  app.with([](AppStateFields& f) { f.current_meeting_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"; });
  EXPECT_FALSE(gate.claim_update_install(app, idleness));
  EXPECT_FALSE(claim_exit_from_update_gate(&gate, &app, idleness, count_exit));
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(gate.snapshot().holds, 0u);
}

TEST_F(GateFixture, HoldsReleasedInAnyOrderReturnToZero) {
  auto a = hold_update_gate(gate);
  auto b = hold_update_gate(gate);
  EXPECT_EQ(gate.snapshot().holds, 2u);
  a.reset();
  EXPECT_EQ(gate.snapshot().holds, 1u);
  // Moving out of *b leaves the optional still holding a guard, so the reset below really destroys
  // a moved-from one. If that gave its unit back, the count would drop to 0 while moved still
  // holds.
  UpdateGateGuard moved = std::move(*b);
  b.reset();  // the moved-from guard gives nothing back
  EXPECT_EQ(gate.snapshot().holds, 1u);
  release_update_gate(std::move(moved));
  EXPECT_EQ(gate.snapshot().holds, 0u);
}

TEST_F(GateFixture, InstallAndExitRacingExactlyOneWins) {
  for (int round = 0; round < 200; ++round) {
    // A new gate each round is needed because a won exit is never cleared. The guard is declared
    // after the gate, so it is destroyed first and gives its unit back while the gate still
    // exists.
    UpdateGate fresh;
    std::barrier start(2);
    std::optional<UpdateGateGuard> install;
    bool exited = false;
    std::thread t1([&] {
      start.arrive_and_wait();
      install = fresh.claim_update_install(app, idleness);
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      exited = fresh.claim_exit(&app, idleness);
    });
    t1.join();
    t2.join();
    // Unequal means exactly one succeeded. Both refused would fail as well, since with an idle app
    // the first to arrive has nothing to stop it.
    ASSERT_NE(install.has_value(), exited) << "round " << round;
    GateState s = fresh.snapshot();
    // The gate's flags must agree with what the callers were told, so the loser leaves no trace.
    EXPECT_EQ(s.installing, install.has_value());
    EXPECT_EQ(s.exiting, exited);
  }
}

TEST_F(GateFixture, HoldAgainstInstallNeverBoth) {
  // A capture start racing an install claim: either the hold is refused or the install is.
  for (int round = 0; round < 200; ++round) {
    UpdateGate fresh;
    std::barrier start(2);
    // Both guards are kept until after the comparison; releasing the first early could let the
    // second claim succeed too.
    std::optional<UpdateGateGuard> hold, install;
    std::thread t1([&] {
      start.arrive_and_wait();
      hold = fresh.hold();
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      install = fresh.claim_update_install(app, idleness);
    });
    t1.join();
    t2.join();
    ASSERT_NE(hold.has_value(), install.has_value()) << "round " << round;
  }
}

}  // namespace
}  // namespace virel::core
