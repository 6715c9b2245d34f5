// The shell's own commands on the headless back end: home window frame buttons, toggling, the
// overlay close job, tray exit completion and the home window's attributes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/home_window.hpp"
#include "app/tray.hpp"
#include "app_fixture.hpp"

namespace virel::app {
namespace {

using testing::DispatcherApp;
using Json = nlohmann::json;

// Waits (with a deadline) until `pred` holds for the window state.
bool wait_for(shell::testing::HeadlessApp& h, const std::string& label,
              const std::function<bool(const shell::WindowState&)>& pred) {
  // The steady clock keeps the five-second limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // The state is empty while the window does not exist yet, so a window still to be created by
    // the worker is polled for like any other unmet condition.
    auto st = h.backend->window_state(label);
    if (st && pred(*st)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The empty list makes the fixture start without a home window, so the window examined here is the
// one that the surface worker builds.
TEST(HomeWindow, BuiltWithItsAttributesThroughTheSurfaceWorker) {
  DispatcherApp d(std::vector<std::string>{});
  // Before the worker runs, a request is only logged.
  queue_home_recovery(*d.h->app);
  EXPECT_FALSE(d.h->backend->has_window("home"));
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  EXPECT_TRUE(d.call("main", "show_home_window").ok);
  // The command answers before the worker has built the window, so the attributes are read only
  // after the window is seen with focus.
  ASSERT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return s.focused; }));
  auto st = *d.h->backend->window_state("home");
  EXPECT_EQ(st.width, 1100);
  EXPECT_EQ(st.height, 720);
  // The window is centred horizontally: on a screen 1920 wide, for example, x would be (1920 -
  // 1100) / 2 = 410.
  EXPECT_EQ(st.x, (shell::HeadlessBackend::kScreenWidth - 1100) / 2);
  EXPECT_FALSE(st.decorated);
  EXPECT_TRUE(st.resizable);
  EXPECT_FALSE(st.keep_above);
  EXPECT_TRUE(st.capture_excluded);
  EXPECT_EQ(st.title, "Virel Assistant");
  EXPECT_EQ(st.url, "app://localhost/home.html");
}

TEST(HomeWindow, ToggleFromHomeIsIgnoredFromMainItHidesThenShows) {
  DispatcherApp d(std::vector<std::string>{});
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  EXPECT_TRUE(d.call("main", "show_home_window").ok);
  ASSERT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return s.visible; }));
  // The call from home itself answers null and must leave the window alone. Had it hidden the
  // window, the toggle from main that follows would show it again instead of hiding it.
  EXPECT_EQ(d.call("home", "toggle_home_window").value, nullptr);
  EXPECT_TRUE(d.call("main", "toggle_home_window").ok);
  ASSERT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return !s.visible; }));
  EXPECT_TRUE(d.call("main", "toggle_home_window").ok);
  ASSERT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return s.visible; }));
  // Minimised: brought up instead of hidden.
  d.h->on_main([&] { (void)d.h->backend->minimize("home"); });
  EXPECT_TRUE(d.call("main", "toggle_home_window").ok);
  // Both flags matter: a toggle that took the minimised window for an open one would hide it, and
  // `visible` would turn false.
  ASSERT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return !s.minimized && s.visible; }));
}

TEST(HomeWindow, CloseOverlayHidesItAndRevealsHome) {
  DispatcherApp d(std::vector<std::string>{});
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  // The overlay is shown first, so that finding it hidden at the end is the work of the close
  // command.
  d.h->on_main([&] { (void)d.h->backend->show("main"); });
  EXPECT_TRUE(d.call("main", "close_overlay_window").ok);
  ASSERT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return s.visible; }));
  // Read once without polling, so this relies on the close job hiding the overlay before home
  // becomes visible.
  EXPECT_FALSE(d.h->backend->window_state("main")->visible);
}

TEST(HomeCommands, FrameButtons) {
  DispatcherApp d;
  // Without a tray there would be no icon to bring the window back with, so closing is refused
  // with an error text and the window stays visible.
  EXPECT_EQ(d.call("home", "home_close").value, "tray unavailable");
  EXPECT_TRUE(d.h->backend->window_state("home")->visible);
  // The flag `true` builds the tray icon hidden; the tests that pass `false` get a visible one.
  // Closing the home window then hides the window and reveals the icon.
  d.h->on_main([&] { build_tray(*d.h->app, true); });
  EXPECT_EQ(d.h->backend->tray_visible(kTrayId), false);
  EXPECT_TRUE(d.call("home", "home_close").ok);
  EXPECT_FALSE(d.h->backend->window_state("home")->visible);
  EXPECT_EQ(d.h->backend->tray_visible(kTrayId), true);

  EXPECT_TRUE(d.call("home", "home_toggle_maximize").ok);
  EXPECT_TRUE(d.h->backend->window_state("home")->maximized);
  EXPECT_TRUE(d.call("home", "home_toggle_maximize").ok);
  EXPECT_FALSE(d.h->backend->window_state("home")->maximized);

  EXPECT_TRUE(d.call("home", "home_set_resizable", {{"resizable", false}}).ok);
  EXPECT_FALSE(d.h->backend->window_state("home")->resizable);
  // Arms a failure for the next operation on the home window. The back end's own text must come
  // back unchanged as the command's answer.
  d.h->backend->fail_next("home", "resize refused by the window system");
  EXPECT_EQ(d.call("home", "home_set_resizable", {{"resizable", true}}).value, "resize refused by the window system");
}

// The login screen asks for a window that cannot be maximised: the window manager offers no
// maximise and the bar's double click leaves the size alone; allowing it again restores both.
TEST(HomeCommands, MaximiseCanBeWithdrawnFromTheHomeWindowOnly) {
  DispatcherApp d;
  // The overlay is refused this command, and the refusal is checked before home uses it, so the
  // permission is seen to depend on the calling window.
  EXPECT_EQ(d.call("main", "plugin:window|set_maximizable", {{"value", false}}).ok, false);
  EXPECT_TRUE(d.call("home", "plugin:window|set_maximizable", {{"value", false}}).ok);
  EXPECT_FALSE(d.h->backend->window_state("home")->maximizable);
  EXPECT_EQ(d.call("home", "plugin:window|is_maximizable").value, false);
  // The toggle still answers ok while maximising is withdrawn; it just leaves the window as it is.
  EXPECT_TRUE(d.call("home", "home_toggle_maximize").ok);
  EXPECT_FALSE(d.h->backend->window_state("home")->maximized);
  // The value must be a boolean, so the text "no" is refused rather than converted.
  EXPECT_FALSE(d.call("home", "plugin:window|set_maximizable", {{"value", "no"}}).ok);

  EXPECT_TRUE(d.call("home", "plugin:window|set_maximizable", {{"value", true}}).ok);
  EXPECT_EQ(d.call("home", "plugin:window|is_maximizable").value, true);
  EXPECT_TRUE(d.call("home", "home_toggle_maximize").ok);
  EXPECT_TRUE(d.h->backend->window_state("home")->maximized);
}

TEST(TrayMenu, HasItsTwoItemsAndTranslatedTexts) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> translate;
    std::string open, exit, tooltip;
  };
  // A null `translate` keeps the fixture's own localisation. The second case prefixes "de:" to
  // whatever it is given, which reveals the source text handed over: the open item arrives as
  // "Открыть" and comes back as "de:Открыть".
  const Case cases[] = {
      {"the English texts of the tests' localisation", nullptr, "Open", "Exit", "Virel Assistant"},
      {"every text goes through the interface language",
       [](std::string_view source) { return "de:" + std::string(source); }, "de:Открыть", "de:Выход",
       "de:Вирел Ассистент"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatcherApp d;
    // Set before the tray is built, because the menu and tooltip texts are looked up during
    // `build_tray`.
    if (c.translate) d.neighbours->localize_for_ui = c.translate;
    d.h->on_main([&] { build_tray(*d.h->app, false); });
    auto tray = d.h->backend->tray(kTrayId);
    ASSERT_TRUE(tray.has_value());
    ASSERT_EQ(tray->menu.size(), 2u);
    EXPECT_EQ(tray->menu[0].id, "tray_open");
    EXPECT_EQ(tray->menu[0].text, c.open);
    EXPECT_TRUE(tray->menu[0].enabled);
    EXPECT_EQ(tray->menu[1].id, "tray_quit");
    EXPECT_EQ(tray->menu[1].text, c.exit);
    EXPECT_TRUE(tray->menu[1].enabled);
    EXPECT_EQ(tray->tooltip, c.tooltip);
    EXPECT_EQ(d.h->backend->tray_visible(kTrayId), true);
  }
}

// Waits until every surface job queued so far has run (the worker runs them in order).
void drain_surface_jobs(DispatcherApp& d) {
  // The promise is shared with the job, since a failed wait below returns from this function while
  // the job may still be queued; its copy keeps the promise alive until it has run.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // A failed ASSERT in this helper leaves only the helper, and the calling test continues.
  ASSERT_TRUE(d.neighbours->enqueue_surface_job(*d.h->app, [done](shell::App&) { done->set_value(); }));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(TrayIcon, OnlyALeftClickShowsTheHomeWindow) {
  DispatcherApp d(std::vector<std::string>{});
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  d.h->on_main([&] { build_tray(*d.h->app, false); });
  for (auto kind : {shell::TrayEventKind::right_click, shell::TrayEventKind::double_click}) {
    d.h->on_main([&] { d.h->app->on_tray_event({kind, ""}); });
    // That no window appears can only be judged after the worker has finished whatever the click
    // might have queued; without this the check could pass too early.
    drain_surface_jobs(d);
    // Starts as true so that the expectation fails if the query on the main thread does not run.
    bool home = true;
    d.h->on_main([&] { home = d.h->app->has_window("home"); });
    EXPECT_FALSE(home) << "event kind " << static_cast<int>(kind);
  }
  d.h->on_main([&] { d.h->app->on_tray_event({shell::TrayEventKind::left_click, ""}); });
  EXPECT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return s.visible && s.focused; }));
}

TEST(TrayExit, CompleteTrayExitRefusesWhileAMeetingRunsAndExitsWhenIdle) {
  DispatcherApp d;
  // A running capture alone is enough to refuse the exit, even with no meeting id set.
  d.state->with([](core::AppStateFields& f) { f.running = true; });
  EXPECT_EQ(d.call("main", "complete_tray_exit").value, "Встреча еще не завершена");
  d.neighbours->recovery_journals_idle = [] { return false; };
  // The capture has ended, but a current meeting whose recovery journals are not idle still blocks
  // the exit with the same text.
  d.state->with([](core::AppStateFields& f) { f.running = false; f.current_meeting_id = "m"; });
  EXPECT_EQ(d.call("main", "complete_tray_exit").value, "Встреча еще не завершена");
  d.state->with([](core::AppStateFields& f) { f.current_meeting_id.reset(); });
  d.neighbours->recovery_journals_idle = [] { return true; };
  // With the meeting gone and the journals idle, the held update gate is the one remaining
  // obstacle. Releasing it lets the same command end the program.
  auto hold = d.h->app->state().try_get<core::UpdateGate>()->hold();
  ASSERT_TRUE(hold.has_value());
  // Refused by the gate alone: answered null and the program keeps running.
  EXPECT_EQ(d.call("main", "complete_tray_exit").value, nullptr);
  EXPECT_TRUE(d.h->backend->running());
  hold->release();
  EXPECT_EQ(d.call("main", "complete_tray_exit").value, nullptr);
  // Joining waits for the main loop to end, so the exit code is read only after the loop thread
  // has finished with it.
  d.h->loop.join();
  EXPECT_EQ(d.h->exit_code, 0);
  // A joined thread cannot be joined a second time, so an empty one takes its place for a later
  // join of `loop`.
  d.h->loop = std::thread([] {});
}

TEST(TrayExit, QuitWithNothingRunningExitsAndTheMenuHandlersRoute) {
  DispatcherApp d;
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  d.h->on_main([&] { build_tray(*d.h->app, false); });
  d.h->on_main([&] { d.h->app->on_tray_event({shell::TrayEventKind::menu_item, "tray_open"}); });
  // The fixture already has a home window here, so focus, not mere existence, is what shows that
  // "tray_open" was routed.
  ASSERT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return s.focused; }));
  // With no meeting or capture running, quitting goes straight to the exit, and the join below
  // returns once the loop has ended.
  d.h->on_main([&] { d.h->app->on_tray_event({shell::TrayEventKind::menu_item, "tray_quit"}); });
  d.h->loop.join();
  EXPECT_EQ(d.h->exit_code, 0);
  d.h->loop = std::thread([] {});
}

}  // namespace
}  // namespace virel::app
