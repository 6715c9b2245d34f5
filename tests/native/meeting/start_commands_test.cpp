// The start commands on a fake port: state changes, refusals, readiness, reveals and clean-up.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "meeting/start_commands.hpp"
#include "meeting/start_state.hpp"
#include "log_capture.hpp"

namespace virel::meeting {
namespace {

// Both ids have the UUID text form, so they pass the meeting_id check, and they differ so that
// tests can set one meeting against another.
constexpr const char* kId = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kOther = "223e4567-e89b-12d3-a456-426614174001";

// The state and the update gate are real; the port is a fake whose calls write their names to
// `log`. Tests compare that list as a whole, so they check the order of the window steps and also
// that no other logged step ran.
class StartCommandsTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, not copies of its values. A test can therefore change
  // `overlay`, `session` or a result after SetUp and the next port call sees it.
  void SetUp() override {
    port.hold_update_gate = [this]() -> std::optional<core::UpdateGateGuard> { return gate.hold(); };
    port.overlay_exists = [this] { return overlay; };
    // A successful rebuild also sets `overlay`, so a later overlay_exists call agrees with it. A
    // failed one leaves the flag as it was.
    port.recreate_overlay = [this]() -> Status {
      log.push_back("recreate");
      if (!recreate_ok) return fail("recreate overlay window 'main': no display");
      overlay = true;
      return {};
    };
    port.session = [this] { return session; };
    // The job runs at once on the calling thread. The hook before it stands for whatever may
    // change between queueing a job and running it.
    port.run_surface_job = [this](std::function<Status()> job) -> Status {
      if (before_job) before_job();
      return job();
    };
    port.new_meeting_reset = [this]() -> Status {
      log.push_back("reset");
      return {};
    };
    port.show_overlay_without_focus = [this]() -> Status {
      log.push_back("show");
      return show_result;
    };
    port.hide_home = [this]() -> Status {
      log.push_back("hide home");
      return {};
    };
    port.restore_overlay_topmost = [this] { log.push_back("topmost"); };
    // Tray changes go to a list of their own and so do not appear in the expected `log` sequences.
    port.tray_recording = [this](bool on) { tray.push_back(on); };
    port.stop_capture = [this] { log.push_back("stop capture"); };
    port.queue_overlay_close = [this] { log.push_back("close overlay"); };
    port.emit_unit = [this](const std::string& e) -> Status {
      log.push_back("emit " + e);
      return emit_result;
    };
    port.reset_window_runtime = [this] { log.push_back("reset runtime"); };
    // The commands wait on this manual clock, so their time moves only when a test advances it.
    port.clock = clock;
  }
  // Puts the state where a bound meeting with a running capture would be, without going through
  // open_overlay or a bind. The value 3 has both channel bits set, and all three channel sets must
  // have them for the capture to count as ready. Issue code and reconnecting bits keep their
  // present values.
  void make_ready(const std::string& meeting) {
    state.with([&](core::AppStateFields& f) {
      f.current_meeting_id = meeting;
      f.running = true;
      f.started_channels = 3;
      f.intake_channels->store(3);
      f.connected_channels->store(3);
    });
  }
  // Runs `call` on a thread while the manual clock is moved on until it returns.
  template <class F>
  auto with_time(F call) {
    // The call may block on the manual clock, so it needs its own thread while this one moves
    // time. The clock advances only when somebody waits on it, in steps of 20 ms, so no time
    // passes before the call has reached its wait. The 1 ms poll is real time, and the loop has no
    // limit of its own: a call that never returns hangs the test.
    auto result = std::async(std::launch::async, call);
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock->waiters() > 0) clock->advance(std::chrono::milliseconds(20));
    }
    return result.get();
  }

  core::AppState state;
  core::UpdateGate gate;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  StartPort port;
  bool overlay = true;
  bool recreate_ok = true;
  // A default Status means success, so showing the window and sending the event work until a test
  // puts a failure in one of these two.
  Status show_result;
  Status emit_result;
  // No authentication change is in progress, and the session generation is 3. The reveal test
  // alters each of the two in turn.
  SessionSnapshot session{false, 3};
  std::function<void()> before_job;
  std::vector<std::string> log;
  std::vector<bool> tray;
};

TEST_F(StartCommandsTest, PendingStartHandsOutGenerationsAndAutostart) {
  auto first = open_overlay(state, port, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(log, std::vector<std::string>{"emit start-meeting"});  // nothing shown yet
  // The first start is still pending, so a second one is refused. The refusal leaves the autostart
  // of the first in place, as the next lines show.
  auto again = open_overlay(state, port, std::nullopt, true, std::nullopt);
  EXPECT_EQ(again.error(), "Запуск встречи уже выполняется");
  auto autostart = state.take_pending_autostart();
  ASSERT_TRUE(autostart);
  // Without resume data the autostart begins at 0 seconds with the default cap. It has no meeting
  // id, because the id only arrives with the later bind.
  EXPECT_EQ(autostart->elapsed_sec, 0u);
  EXPECT_EQ(autostart->cap_seconds, kDefaultCapSeconds);
  EXPECT_FALSE(autostart->meeting_id);
  ASSERT_TRUE(abort_pending_meeting(state, port, 1));
  // The abort frees the pending slot but does not turn the counter back. The new start gets 2, so
  // a late message for generation 1 cannot be taken for it.
  auto second = open_overlay(state, port, std::nullopt, true, std::nullopt);
  EXPECT_EQ(*second, 2);
}

TEST_F(StartCommandsTest, AnUndeliveredStartEventIsLoggedAndTheStartGoesOn) {
  // The capture has to exist before the call, or the warning would be written unseen.
  testing::LogCapture logs;
  emit_result = fail("event 'start-meeting' not delivered to 'main'");
  auto started = open_overlay(state, port, std::nullopt, true, std::nullopt);
  // The failed event does not undo the start: the caller still gets generation 1 and can bind it.
  // The cause is kept only in the "error" field of one warning.
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 1);
  auto warnings = logs.with_message("open_overlay: emit('start-meeting') failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].field("error"), "event 'start-meeting' not delivered to 'main'");
}

TEST_F(StartCommandsTest, OpenOverlayRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::optional<std::uint64_t> pending;
    std::optional<std::string> meeting;
    bool pending_arg;
    std::string error;
  };
  // The rows also fix which check wins. In the last one an empty id comes with the pending flag,
  // and the answer is the malformed id, not the complaint about a pending start that carries an
  // id. So the text of the id is checked first.
  const Case cases[] = {
      {"another meeting current", kId, std::nullopt, kOther, false, "Сначала завершите текущую встречу"},
      {"current, no id", kId, std::nullopt, std::nullopt, true, "Сначала завершите текущую встречу"},
      {"start pending", std::nullopt, 4, std::nullopt, true, "Запуск встречи уже выполняется"},
      {"pending with id", std::nullopt, std::nullopt, kId, true, "Ожидающий запуск не должен содержать meeting_id"},
      {"id not UUID text", std::nullopt, std::nullopt, std::string("../x"), false, "Некорректный meeting_id"},
      {"odd id, even with a pending flag", std::nullopt, std::nullopt, std::string(""), true, "Некорректный meeting_id"},
  };
  for (const auto& c : cases) {
    // Each row sets all three fields anew. Clearing the autostart matters for the check at the end
    // of the loop: if one is found there, the refused call itself must have left it.
    state.with([&](core::AppStateFields& f) {
      f.current_meeting_id = c.current;
      f.pending_start = c.pending;
      f.pending_autostart.reset();
    });
    auto r = open_overlay(state, port, c.meeting, c.pending_arg, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(state.take_pending_autostart()) << c.name;
  }
  // The update gate refuses while an install is claimed.
  state.with([](core::AppStateFields& f) { f = core::AppStateFields(); });
  // Both idleness checks answer yes, so the claim succeeds and the refusal that follows comes from
  // the claimed install alone.
  core::GateIdleness idle{[] { return true; }, [](const core::AppStateFields&, bool) { return true; }};
  auto install = gate.claim_update_install(state, idle);
  ASSERT_TRUE(install);
  EXPECT_EQ(open_overlay(state, port, std::nullopt, true, std::nullopt).error(), "Установка обновления уже выполняется");
}

TEST_F(StartCommandsTest, ResumeContextAndReopen) {
  // Opening with the id of the meeting that is already current is allowed, unlike the refused case
  // of another id. The capture is made ready too, so the reveal can go ahead.
  make_ready(kId);
  // The meetingId inside the resume data names a different meeting on purpose. The autostart below
  // carries kId, so the argument of the call wins over the resume data.
  nlohmann::ordered_json resume{{"elapsedSec", 120}, {"capSeconds", 10680}, {"meetingId", kOther}};
  auto reopened = with_time([&] { return open_overlay(state, port, std::string(kId), false, resume); });
  ASSERT_TRUE(reopened) << reopened.error();
  auto autostart = state.take_pending_autostart();
  EXPECT_EQ(autostart->elapsed_sec, 120u);
  EXPECT_EQ(autostart->cap_seconds, 10680u);
  EXPECT_EQ(autostart->meeting_id, kId);
  // The event is sent before any window step. The overlay is shown before the home window is
  // hidden, and topmost is restored last.
  EXPECT_EQ(log, (std::vector<std::string>{"emit start-meeting", "reset", "show", "hide home", "reset runtime", "topmost"}));
  EXPECT_EQ(tray, std::vector<bool>{true});
  // Incomplete resume data is an error that names the missing field; no default is filled in for
  // capSeconds.
  auto bad = open_overlay(state, port, std::string(kId), false, nlohmann::ordered_json{{"elapsedSec", 1}});
  EXPECT_EQ(bad.error(), "invalid args `resume` for command `open_overlay`: missing field `capSeconds`");
}

TEST_F(StartCommandsTest, BindWaitsForReadinessThenReveals) {
  auto generation = open_overlay(state, port, std::nullopt, true, std::nullopt);
  // Drops the start event, so that the comparison at the end holds only the steps of the reveal.
  log.clear();
  // Neither refusal uses up the pending start. The malformed id comes with the right generation
  // and the good id with one that was never handed out; generation 1 can still be bound
  // afterwards.
  EXPECT_EQ(bind_pending_meeting(state, port, 1, "not-a-uuid").error(), "Некорректный meeting_id");
  EXPECT_EQ(bind_pending_meeting(state, port, 9, kId).error(), "Запуск встречи уже отменён или заменён");
  // The capture becomes ready a little later.
  auto bound = std::async(std::launch::async, [&] { return bind_pending_meeting(state, port, 1, kId); });
  // Waits, for at most 5 real seconds, until the bind is blocked on the clock. If time were
  // advanced earlier, the step could pass before the bind had begun to wait, and `bound.get()`
  // would then hang.
  ASSERT_TRUE(clock->wait_for_waiters(1, std::chrono::seconds(5)));
  // The meeting becomes current before the capture is ready; only the reveal has to wait.
  EXPECT_EQ(state.with([](core::AppStateFields& f) { return f.current_meeting_id; }), kId);
  make_ready(kId);
  // One step of 20 ms is enough for the bind to look at the state again and find it ready.
  clock->advance(std::chrono::milliseconds(20));
  ASSERT_TRUE(bound.get());
  EXPECT_EQ(log, (std::vector<std::string>{"reset", "show", "hide home", "reset runtime", "topmost"}));
  (void)generation;
}

TEST_F(StartCommandsTest, StartFailureCodesAndCleanUp) {
  struct Case {
    const char* name;
    std::optional<std::string> issue_while_running;
    bool ready;
    bool show_fails;
    std::string error;
  };
  // Every error is a fixed prefix with a code. When nothing else is known the code is
  // startup_timeout, but a recorded issue takes its place. In the third row the capture is fully
  // ready and the failure comes from showing the window.
  const Case cases[] = {
      {"timeout", std::nullopt, false, false, "MEETING_START_FAILED:startup_timeout"},
      {"issue while waiting", "stt_reconnecting", false, false, "MEETING_START_FAILED:stt_reconnecting"},
      {"overlay cannot show", std::nullopt, true, true, "MEETING_START_FAILED:overlay_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.with([](core::AppStateFields& f) { f = core::AppStateFields(); });
    log.clear();
    tray.clear();
    // Set on every pass, so the failure of one row does not carry over to the next.
    show_result = c.show_fails ? Status(fail("no display")) : Status{};
    ASSERT_TRUE(open_overlay(state, port, std::nullopt, true, std::nullopt));
    // Resetting the fields also resets the generation counter, so the test reads the pending
    // generation back instead of counting along.
    const auto gen = *state.with([](core::AppStateFields& f) { return f.pending_start; });
    // All of this is in place before the bind, so its first look at the state already sees it. The
    // reconnecting bit in the second row keeps the capture from counting as ready.
    state.with([&](core::AppStateFields& f) {
      f.running = true;
      f.issue_code = c.issue_while_running;
      f.stt_reconnecting = c.issue_while_running ? 1 : 0;
      if (c.ready) {
        f.started_channels = 3;
        f.intake_channels->store(3);
        f.connected_channels->store(3);
      }
    });
    auto r = with_time([&] { return bind_pending_meeting(state, port, gen, kId); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Both fields must be empty after a failure; a meeting id left behind would make every later
    // pending start refuse with "finish the current meeting first".
    state.with([](core::AppStateFields& f) {
      EXPECT_FALSE(f.current_meeting_id.has_value());
      EXPECT_FALSE(f.pending_autostart.has_value());
    });
    // The tray is only ever told "off" here, even in the row where the capture was ready and the
    // overlay could not be shown.
    EXPECT_EQ(tray, std::vector<bool>{false});
    EXPECT_NE(std::find(log.begin(), log.end(), "stop capture"), log.end());
  }
}

TEST_F(StartCommandsTest, RevealJobsRecheckTheirSnapshot) {
  make_ready(kId);
  // The meeting changes after the command has taken its snapshot and before the job runs, so only
  // a second check inside the job can notice it.
  before_job = [&] { state.with([](core::AppStateFields& f) { f.current_meeting_id = kOther; }); };
  EXPECT_EQ(reveal_meeting_overlay(state, port, false).error(), "meeting reveal superseded");
  // The meeting now stays the same and just the session generation moves on by one, which gives
  // the other error text.
  before_job = [&] { session.generation += 1; };
  EXPECT_EQ(reveal_meeting_overlay(state, port, false).error(), "meeting reveal superseded by authentication change");
  before_job = nullptr;
  // A transition in progress is enough to refuse, even though the generation no longer changes.
  session.transition_in_progress = true;
  EXPECT_EQ(reveal_meeting_overlay(state, port, false).error(), "meeting reveal superseded by authentication change");
  // All three refusals came before the first window step, so nothing was shown or hidden for an
  // outdated meeting.
  EXPECT_TRUE(log.empty());
}

TEST_F(StartCommandsTest, AbortReturnAndRebuild) {
  // Abort after a bind does nothing; with nothing going on it stops and hides again.
  make_ready(kId);
  ASSERT_TRUE(abort_pending_meeting(state, port, 1));
  EXPECT_TRUE(log.empty());
  state.with([](core::AppStateFields& f) { f.current_meeting_id.reset(); });
  ASSERT_TRUE(abort_pending_meeting(state, port, 1));
  EXPECT_EQ(log, (std::vector<std::string>{"stop capture", "close overlay"}));

  log.clear();
  EXPECT_EQ(return_to_active_meeting(state, port).error(), "Нет активной встречи");
  make_ready(kId);
  // Returning to a meeting does not rebuild a missing overlay, although the fake would allow it:
  // "recreate" does not appear in the log compared below. Only open_overlay tries a rebuild.
  overlay = false;
  EXPECT_EQ(return_to_active_meeting(state, port).error(), "Окно активной встречи не найдено");
  overlay = true;
  ASSERT_TRUE(return_to_active_meeting(state, port));
  // There is no "reset" in this list, in contrast to the reveal after a bind, because the meeting
  // is already under way.
  EXPECT_EQ(log, (std::vector<std::string>{"show", "hide home", "reset runtime", "topmost"}));

  // A missing overlay that cannot be rebuilt leaves no pending start.
  state.with([](core::AppStateFields& f) { f = core::AppStateFields(); });
  overlay = false;
  recreate_ok = false;
  auto r = open_overlay(state, port, std::nullopt, true, std::nullopt);
  EXPECT_EQ(r.error(), "recreate overlay window 'main': no display");
  // A generation left pending here would make the next attempt fail as "already starting".
  EXPECT_FALSE(state.with([](core::AppStateFields& f) { return f.pending_start.has_value(); }));
}

TEST_F(StartCommandsTest, HomeMinimizeStealthAndWorkerAnswers) {
  struct Case {
    const char* name;
    bool stealth;
    bool return_shortcut;
    Status minimize;
    bool job_dropped;
    std::string error;  // empty: success
    std::vector<std::string> log;
  };
  // The return shortcut matters only while stealth is on, and without it the command refuses
  // before touching the window, hence the empty log. Topmost is restored only after a successful
  // minimise; a failed one ends the sequence and its own text reaches the caller.
  const Case cases[] = {
      {"stealth off always minimises", false, false, {}, false, "", {"minimize", "topmost"}},
      {"stealth on with a return shortcut", true, true, {}, false, "", {"minimize", "topmost"}},
      {"stealth on, no return shortcut: untouched", true, false, {}, false, "shortcut_return_unavailable", {}},
      {"window stayed", false, false, fail("home surface did not minimize"), false, "home surface did not minimize",
       {"minimize"}},
      {"guard refused", false, false, fail("could not preserve external focus: x"), false,
       "could not preserve external focus: x", {"minimize"}},
      {"job dropped", false, false, {}, true, "window update worker disconnected", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    port.stealth_enabled = [&] { return c.stealth; };
    port.return_shortcut_registered = [&] { return c.return_shortcut; };
    port.minimize_home_guarded = [&]() -> Status {
      log.push_back("minimize");
      return c.minimize;
    };
    // A dropped job fails with "channel closed", yet the caller sees a fixed text about the
    // worker. A failure from inside the job passes through unchanged, so the command keeps the two
    // apart.
    port.run_surface_job = [&](std::function<Status()> job) -> Status {
      if (c.job_dropped) return fail("channel closed");
      return job();
    };
    auto r = home_minimize(port);
    // An empty string stands for success, so a single comparison covers the good and the failing
    // rows.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
}  // namespace virel::meeting
