// Edge cases of the shell's window commands: the moves between windows are queued on the surface
// worker (a command answers before its job runs, in queue order), the ignored toggle from "home" is
// logged, closing a missing overlay still brings the home window up, and complete_tray_exit hands a
// finished meeting's open transition to the exit wait.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/tray.hpp"
#include "app_fixture.hpp"
#include "log_capture.hpp"
#include "stepped_clock.hpp"

namespace virel::app {
namespace {

using namespace std::chrono_literals;
using testing::DispatcherApp;

bool wait_for(shell::testing::HeadlessApp& h, const std::string& label,
              const std::function<bool(const shell::WindowState&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = h.backend->window_state(label);
    if (st && pred(*st)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(WindowCommands, MovesWaitTheirTurnOnTheSurfaceWorker) {
  DispatcherApp d;
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  d.h->on_main([&] { (void)d.h->backend->hide("home"); });
  // A job already on the worker: the command's job must queue behind it, not run on the main thread.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> worker;
  ASSERT_TRUE(d.neighbours->enqueue_surface_job(*d.h->app, [&, released](shell::App&) {
    worker.set_value(std::this_thread::get_id());
    released.wait();
  }));
  const auto worker_thread = worker.get_future().get();
  EXPECT_EQ(d.call("main", "show_home_window").value, nullptr);
  EXPECT_EQ(d.call("main", "toggle_home_window").value, nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(d.h->backend->window_state("home")->visible);  // answered, but not run yet
  std::thread::id main_thread;
  d.h->on_main([&] { main_thread = std::this_thread::get_id(); });
  EXPECT_NE(worker_thread, main_thread);
  release.set_value();
  // Queue order: shown, then hidden again by the toggle.
  std::promise<void> done;
  ASSERT_TRUE(d.neighbours->enqueue_surface_job(*d.h->app, [&](shell::App&) { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(d.h->backend->window_state("home")->visible);
}

TEST(WindowCommands, ToggleFromHomeIsLoggedAndChangesNothing) {
  ::virel::testing::LogCapture logs;
  DispatcherApp d;
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  const bool visible = d.h->backend->window_state("home")->visible;
  EXPECT_EQ(d.call("home", "toggle_home_window").value, nullptr);
  ASSERT_EQ(logs.with_message("toggle_home_window: вызов из home-окна проигнорирован").size(), 1u);
  EXPECT_EQ(logs.with_message("toggle_home_window: вызов из home-окна проигнорирован")[0].level, log::Level::warn);
  std::promise<void> done;
  ASSERT_TRUE(d.neighbours->enqueue_surface_job(*d.h->app, [&](shell::App&) { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(d.h->backend->window_state("home")->visible, visible);
}

TEST(WindowCommands, ClosingAMissingOverlayStillRevealsHome) {
  DispatcherApp d;
  ASSERT_TRUE(d.neighbours->start_shortcut_worker(*d.h->app));
  d.h->on_main([&] {
    (void)d.h->backend->close("main");
    (void)d.h->backend->hide("home");
  });
  ASSERT_FALSE(d.h->backend->has_window("main"));
  EXPECT_EQ(d.call("home", "close_overlay_window").value, nullptr);
  EXPECT_TRUE(wait_for(*d.h, "home", [](const shell::WindowState& s) { return s.visible; }));
}

TEST(WindowCommands, CompleteTrayExitHandsAFinishedMeetingsTransitionToTheWait) {
  ::virel::testing::LogCapture logs;
  DispatcherApp d;
  auto clock = std::make_shared<::virel::testing::SteppedClock>();
  auto timing = std::make_shared<TrayExitTiming>();
  timing->clock = clock;
  d.h->app->state().manage(timing);
  d.state->with([](core::AppStateFields& f) {
    f.meeting_finished = true;
    f.capture_transition = true;
  });
  EXPECT_EQ(d.call("main", "complete_tray_exit").value, nullptr);
  ASSERT_TRUE(clock->wait_sleeps(1));  // the exit wait runs
  EXPECT_TRUE(d.h->backend->running());
  d.state->with([](core::AppStateFields& f) { f.capture_transition = false; });
  clock->advance(20ms);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (d.h->backend->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  d.h->loop.join();
  d.h->loop = std::thread([] {});
  EXPECT_EQ(d.h->exit_code, 0);
}

}  // namespace
}  // namespace virel::app
