// The tray's exit decision on a headless application with a stepped clock (the six outcomes, the
// 20 ms polls and 35 s deadline, one wait for two quits, the warnings of a dropped quit, the home
// window where no page answers), and the tray icon state (theme × recording, no tray).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/brand_icons.hpp"
#include "app/tray.hpp"
#include "app_fixture.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "runtime/crypto.hpp"
#include "shell/main_thread.hpp"
#include "stepped_clock.hpp"

namespace virel::app {
namespace {

using namespace std::chrono_literals;
using testing::DispatcherApp;

using ::virel::testing::eventually;

// A headless program with the tray, the surface worker, a stepped exit clock and scripted journals.
struct TrayApp {
  ::virel::testing::LogCapture logs;
  // Declared before the program: the hooks below read them until the program has ended.
  std::shared_ptr<::virel::testing::SteppedClock> clock = std::make_shared<::virel::testing::SteppedClock>();
  std::atomic<bool> journals_idle{true};
  std::atomic<int> journal_asks{0};
  std::atomic<int> reveals{0};
  DispatcherApp d;

  // "main" (the overlay) is created by the application itself; `overlay` false closes it.
  explicit TrayApp(std::vector<std::string> windows = {"home"}, bool overlay = true, bool count_reveals = true)
      : d(std::move(windows)) {
    if (!overlay) d.h->on_main([&] { (void)d.h->backend->close("main"); });
    auto timing = std::make_shared<TrayExitTiming>();
    timing->clock = clock;
    d.h->app->state().manage(timing);
    d.neighbours->recovery_journals_idle = [this] {
      journal_asks++;
      return journals_idle.load();
    };
    if (count_reveals)
      d.neighbours->reveal_meeting_overlay = [this](shell::App&) -> Status {
        reveals++;
        return {};
      };
    EXPECT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
    d.h->on_main([&] { build_tray(*d.h->app, false); });
  }
  ~TrayApp() {
    // Leave no exit wait behind: new activity ends one that still runs at its next poll, and time
    // moves on until every task the program spawned has ended.
    facts([](core::AppStateFields& f) { f.pending_start = 1; });
    EXPECT_TRUE(eventually([&] {
      clock->advance(1h);
      return d.h->app->wait_for_tasks(std::chrono::milliseconds(0));
    }));
  }
  void facts(const std::function<void(core::AppStateFields&)>& set) { d.state->with(set); }
  void quit() { d.h->on_main([&] { handle_tray_quit(*d.h->app); }); }
  bool exited() {
    if (!eventually([&] { return !d.h->backend->running(); })) return false;
    d.h->loop.join();
    d.h->loop = std::thread([] {});
    return d.h->exit_code == 0;
  }
  // Runs after every surface job queued so far.
  void surface_jobs_done() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    ASSERT_TRUE(d.neighbours->enqueue_surface_job(*d.h->app, [done](shell::App&) { done->set_value(); }));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  }
  bool home_visible() {
    auto st = d.h->backend->window_state("home");
    return st && st->visible;
  }
  std::string last_reason(const std::string& message) {
    auto found = logs.with_message(message);
    return found.empty() ? "<none>" : found.back().field("reason");
  }
  static constexpr const char* kStopped = "tray exit stopped while waiting for durable local transcript storage";
};

enum class Outcome { exit, wait, request };

TEST(TrayExit, SixRowDecisionTable) {
  struct Row {
    bool active, persisting, finished, journals_idle;
    Outcome outcome;
  };
  const Row rows[] = {
      {false, false, false, true, Outcome::exit},     {false, false, true, false, Outcome::wait},
      {false, true, true, true, Outcome::wait},       {false, true, false, false, Outcome::wait},
      {false, true, false, true, Outcome::request},   {true, true, true, false, Outcome::request},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.active << row.persisting << row.finished << row.journals_idle);
    TrayApp t;
    t.facts([&](core::AppStateFields& f) {
      f.current_meeting_id = row.active ? std::optional<std::string>("m") : std::nullopt;
      f.capture_transition = row.persisting;
      f.meeting_finished = row.finished;
    });
    t.journals_idle = row.journals_idle;
    t.quit();
    switch (row.outcome) {
      case Outcome::exit: EXPECT_TRUE(t.exited()); break;
      case Outcome::wait:
        EXPECT_TRUE(t.clock->wait_sleeps(1));
        EXPECT_EQ(t.reveals, 0);
        break;
      case Outcome::request:
        EXPECT_TRUE(eventually([&] { return t.reveals == 1; }));
        EXPECT_EQ(t.clock->sleeps(), 0);
        EXPECT_TRUE(t.d.h->backend->running());
        break;
    }
  }
}

// The hand-over asks the meeting side to reveal the overlay from a thread that may wait for the
// surface worker and the main thread (never from the main thread, which would wait for itself), and
// only then tells the pages that the user wants to quit.
TEST(TrayExit, TheHandOverRevealsTheOverlayOnTheMainThreadThroughTheSurfaceWorker) {
  // Declared before the app: its threads run the hooks below until it has ended.
  std::atomic<int> revealed{0};
  std::atomic<bool> on_main{false}, from_surface_job{false}, asked_from_main{true};
  std::atomic<std::size_t> requests_before_reveal{99};
  std::string label;
  std::atomic<bool> surface_job_running{false};
  TrayApp t({"home"}, true, false);
  auto& app = *t.d.h->app;
  auto requests = [&] {
    std::size_t n = 0;
    for (const auto& d : t.d.h->backend->deliveries())
      if (d.label == "home" && d.message.value("event", "") == "tray-exit-requested") ++n;
    return n;
  };
  // The home page listens for the request.
  app.listen("home", "tray-exit-requested", 7);
  app.page_ready_now("home");
  auto reveal = t.d.neighbours->reveal_meeting_overlay;
  t.d.neighbours->reveal_meeting_overlay = [&, reveal](shell::App& a) {
    asked_from_main = a.on_main_thread();
    return reveal(a);
  };
  t.d.neighbours->reveal_preserving_focus = [&](shell::App& a, const std::string& which) -> Status {
    on_main = a.backend().is_main_thread();
    from_surface_job = surface_job_running.load();
    requests_before_reveal = requests();  // deliveries run on the main thread too: this is their order
    label = which;
    revealed++;
    return {};
  };
  // Marks the span of surface jobs: the reveal must happen inside one.
  auto enqueue = t.d.neighbours->enqueue_surface_job;
  t.d.neighbours->enqueue_surface_job = [&, enqueue](shell::App& a, SurfaceJob job) {
    return enqueue(a, [&, job = std::move(job)](shell::App& inner) {
      surface_job_running = true;
      job(inner);
      surface_job_running = false;
    });
  };
  t.facts([](core::AppStateFields& f) { f.current_meeting_id = "m"; });
  t.quit();
  ASSERT_TRUE(eventually([&] { return revealed.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return requests() == 1; }));
  EXPECT_FALSE(asked_from_main);
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(from_surface_job);
  EXPECT_EQ(label, "main");
  EXPECT_EQ(requests_before_reveal, 0u);
  t.surface_jobs_done();
  EXPECT_TRUE(t.d.h->backend->running());
}

TEST(TrayExit, TheWaitPollsEvery20msUntilThe35sDeadline) {
  TrayApp t;
  t.journals_idle = false;
  t.quit();
  ASSERT_TRUE(t.clock->wait_sleeps(1));
  const int asks = t.journal_asks;  // the decision's own question and the wait's first poll
  t.clock->advance(19ms);
  t.clock->advance(1ms);
  ASSERT_TRUE(t.clock->wait_sleeps(2));
  EXPECT_EQ(t.journal_asks, asks + 1);
  t.clock->advance(34960ms);  // 34,980 ms: one more poll still fits before the deadline
  ASSERT_TRUE(t.clock->wait_sleeps(3));
  EXPECT_TRUE(t.logs.with_message(TrayApp::kStopped).empty());
  t.clock->advance(20ms);
  ASSERT_TRUE(eventually([&] { return !t.logs.with_message(TrayApp::kStopped).empty(); }));
  EXPECT_EQ(t.last_reason(TrayApp::kStopped), "local saving did not finish in time");
  EXPECT_EQ(t.logs.with_message(TrayApp::kStopped)[0].level, log::Level::warn);
  EXPECT_TRUE(t.d.h->backend->running());
  // The user may quit again: a new wait starts.
  t.quit();
  EXPECT_TRUE(t.clock->wait_sleeps(4));
}

TEST(TrayExit, SavedJournalsEndTheWaitWithExitCode0) {
  TrayApp t;
  t.journals_idle = false;
  t.quit();
  ASSERT_TRUE(t.clock->wait_sleeps(1));
  t.journals_idle = true;
  t.clock->advance(20ms);
  EXPECT_TRUE(t.exited());
}

TEST(TrayExit, ActivityEndsTheWaitWithTheWarningWithin20ms) {
  TrayApp t;
  t.journals_idle = false;
  t.quit();
  ASSERT_TRUE(t.clock->wait_sleeps(1));
  t.facts([](core::AppStateFields& f) { f.pending_start = 7; });
  t.clock->advance(20ms);
  ASSERT_TRUE(eventually([&] { return !t.logs.with_message(TrayApp::kStopped).empty(); }));
  EXPECT_EQ(t.last_reason(TrayApp::kStopped), "meeting activity started");
  EXPECT_EQ(t.clock->sleeps(), 1);
  EXPECT_TRUE(t.d.h->backend->running());
}

TEST(TrayExit, TheWaitKeepsPollingWhileATranscriptIsStillPersisting) {
  TrayApp t;
  t.facts([](core::AppStateFields& f) { f.capture_transition = true; });
  t.journals_idle = false;
  t.quit();
  ASSERT_TRUE(t.clock->wait_sleeps(1));
  t.journals_idle = true;  // saved, but the transcript is still on its way
  t.clock->advance(20ms);
  ASSERT_TRUE(t.clock->wait_sleeps(2));
  EXPECT_TRUE(t.d.h->backend->running());
  EXPECT_TRUE(t.logs.with_message(TrayApp::kStopped).empty());
  t.facts([](core::AppStateFields& f) { f.capture_transition = false; });
  t.clock->advance(20ms);
  EXPECT_TRUE(t.exited());
}

TEST(TrayExit, TwoQuits10msApartStartOneWait) {
  TrayApp t;
  t.journals_idle = false;
  t.quit();
  std::this_thread::sleep_for(10ms);
  t.quit();
  ASSERT_TRUE(t.clock->wait_sleeps(1));
  t.facts([](core::AppStateFields& f) { f.pending_start = 1; });
  t.clock->advance(20ms);
  ASSERT_TRUE(eventually([&] { return !t.logs.with_message(TrayApp::kStopped).empty(); }));
  t.surface_jobs_done();
  EXPECT_EQ(t.logs.with_message(TrayApp::kStopped).size(), 1u);
  EXPECT_EQ(t.clock->sleeps(), 1);
}

TEST(TrayExit, ARefusedClaimIsLoggedAndBringsTheHomeWindowUpUnlessAnUpdateInstalls) {
  {
    TrayApp t;
    t.d.h->on_main([&] { (void)t.d.h->backend->hide("home"); });
    auto hold = t.d.h->app->state().try_get<core::UpdateGate>()->hold();
    t.quit();
    EXPECT_EQ(t.last_reason("tray exit refused"), "a meeting is starting");
    EXPECT_EQ(t.logs.with_message("tray exit refused")[0].level, log::Level::warn);
    t.surface_jobs_done();
    EXPECT_TRUE(t.home_visible());
    EXPECT_TRUE(t.d.h->backend->running());
  }
  {
    TrayApp t;
    t.d.h->on_main([&] { (void)t.d.h->backend->hide("home"); });
    core::AppState idle_state;
    auto install = t.d.h->app->state().try_get<core::UpdateGate>()->claim_update_install(
        idle_state, core::GateIdleness{[] { return true; }, [](const core::AppStateFields&, bool) { return true; }});
    ASSERT_TRUE(install);
    t.quit();
    EXPECT_EQ(t.last_reason("tray exit refused"), "an update is being installed");
    t.surface_jobs_done();
    EXPECT_FALSE(t.home_visible());
  }
}

TEST(TrayExit, AHandOverWithNoOverlayBringsTheHomeWindowUp) {
  TrayApp t({"home"}, false);
  t.d.h->on_main([&] { (void)t.d.h->backend->hide("home"); });
  t.facts([](core::AppStateFields& f) { f.running = true; });
  t.quit();
  ASSERT_TRUE(eventually([&] { return !t.logs.with_message("tray exit: no overlay window to finish the meeting").empty(); }));
  // The home window's showing is queued after that line is logged: wait for the window itself.
  EXPECT_TRUE(eventually([&] { return t.home_visible(); }));
  t.surface_jobs_done();
  EXPECT_EQ(t.reveals, 0);
}

TEST(TrayExit, CompleteTrayExitTextsAndTheGateOnlyRefusal) {
  TrayApp t;
  t.facts([](core::AppStateFields& f) { f.running = true; });
  EXPECT_EQ(t.d.call("main", "complete_tray_exit").value, "Встреча еще не завершена");
  t.facts([](core::AppStateFields& f) { f.running = false; });
  // Idle at the first question, saving again by the second.
  std::atomic<int> asks{0};
  t.d.neighbours->recovery_journals_idle = [&] { return asks++ == 0; };
  EXPECT_EQ(t.d.call("main", "complete_tray_exit").value, "Локальное сохранение встречи ещё не завершено");
  t.d.neighbours->recovery_journals_idle = [] { return true; };
  auto hold = t.d.h->app->state().try_get<core::UpdateGate>()->hold();
  EXPECT_EQ(t.d.call("main", "complete_tray_exit").value, nullptr);
  EXPECT_EQ(t.last_reason("complete_tray_exit: exit refused by the update gate"), "a meeting is starting");
  EXPECT_TRUE(t.d.h->backend->running());
}

// ---- icon state ----

std::string digest(const std::optional<config::RgbaImage>& image) {
  if (!image) return "none";
  return crypto::hex_lower(crypto::sha256(image->rgba));
}

TEST(TrayIcon, ThemeAndRecordingPickImageAndTooltip) {
  struct Case {
    bool dark, recording;
    BrandIcon tray;
    BrandIcon window;
    const char* tooltip;
  };
  const Case cases[] = {
      {false, false, BrandIcon::tray_light_idle, BrandIcon::window_light, "Virel Assistant"},
      {false, true, BrandIcon::tray_light_recording, BrandIcon::window_light, "Virel Assistant: recording"},
      {true, false, BrandIcon::tray_dark_idle, BrandIcon::window_dark, "Virel Assistant"},
      {true, true, BrandIcon::tray_dark_recording, BrandIcon::window_dark, "Virel Assistant: recording"},
  };
  TrayApp t;
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dark << c.recording);
    // From a worker thread: the tray is set before the call returns; window icons follow.
    std::thread([&] { update_tray_state(*t.d.h->app, c.dark, c.recording); }).join();
    auto tray = t.d.h->backend->tray(kTrayId);
    ASSERT_TRUE(tray);
    const auto expected_tray = decode_png(brand_icon_png(c.tray));
    ASSERT_TRUE(expected_tray);
    EXPECT_EQ(expected_tray->width, 32u);
    EXPECT_EQ(digest(tray->icon), digest(expected_tray));
    EXPECT_EQ(tray->tooltip, c.tooltip);
    seen.insert(digest(tray->icon));
    t.d.h->on_main([] {});
    const auto expected_window = decode_png(brand_icon_png(c.window));
    EXPECT_EQ(expected_window->width, 256u);
    for (const char* label : {"home", "main"}) EXPECT_EQ(digest(t.d.h->backend->window_icon(label)), digest(expected_window));
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(t.logs.with_message_prefix("tray:").empty());
}

TEST(TrayIcon, RecordingSyncTakesTheThemeFromHomeElseTheOverlay) {
  {
    TrayApp t(std::vector<std::string>{});
    t.d.h->backend->set_dark_theme("main", true);
    sync_tray_recording_state(*t.d.h->app, true);
    EXPECT_EQ(digest(t.d.h->backend->tray(kTrayId)->icon), digest(tray_icon_image(true, true)));
  }
  {
    TrayApp t({"home"});
    t.d.h->backend->set_dark_theme("main", true);
    sync_tray_recording_state(*t.d.h->app, false);
    EXPECT_EQ(digest(t.d.h->backend->tray(kTrayId)->icon), digest(tray_icon_image(false, false)));
  }
}

TEST(TrayIcon, WithoutATrayOnlyTheWindowIconsChangeAndNothingIsLogged) {
  ::virel::testing::LogCapture logs;
  DispatcherApp d({"home"});
  update_tray_state(*d.h->app, true, true);
  d.h->on_main([] {});
  EXPECT_EQ(digest(d.h->backend->window_icon("home")), digest(window_icon_image(true)));
  EXPECT_FALSE(d.h->backend->tray(kTrayId));
  for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::warn) << r.message;
}

TEST(TrayIcon, AnUndecodableImageIsNoImage) {
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_png(junk));
  EXPECT_FALSE(decode_png({}));
}

}  // namespace
}  // namespace virel::app
