// The listener for all window events on the headless back end: which events move the overlay's
// motion worker, which re-sync the global shortcuts, and the icon swap on a theme change.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "app_fixture.hpp"
#include "core/app_state.hpp"
#include "app/neighbours.hpp"

namespace virel::app {
namespace {

using K = shell::WindowEventKind;

// A running headless program with the windows "home" and "main" and its neighbours; AppState is
// registered unless `with_state` is false (a theme change may arrive before set-up registers it).
struct EventsApp {
  // Shared with the neighbours below, and kept here so that the destructor can stop it.
  std::shared_ptr<testing::TestSurfaceWorker> surfaces = std::make_shared<testing::TestSurfaceWorker>();
  std::shared_ptr<Neighbours> neighbours = testing::test_neighbours(surfaces);
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  // The counters are declared before the program because its hooks write to them. Members are
  // destroyed in reverse order, so the program ends first.
  std::atomic<int> moved{0};
  std::atomic<int> syncs{0};
  std::unique_ptr<shell::testing::HeadlessApp> h;

  // The two counting hooks replace the defaults before the program is built, so no event can reach
  // the originals.
  explicit EventsApp(bool with_state = true) {
    neighbours->overlay_moved = [this](shell::App&, const std::string&) { ++moved; };
    neighbours->enqueue_shortcut_sync = [this](shell::App&) { ++syncs; };
    shell::Builder b;
    b.setup([this, with_state](shell::App& app) {
      app.state().manage(neighbours);
      if (with_state) app.state().manage(state);
      for (const char* label : {"home", "main"}) {
        if (app.has_window(label)) continue;  // the overlay comes from the program's configuration
        config::WindowSettings w;
        w.label = label;
        w.url = std::string(label) + ".html";
        ASSERT_TRUE(app.create_window(w));
      }
    });
    h = std::make_unique<shell::testing::HeadlessApp>(std::move(b));
  }
  // This body runs before any member is destroyed, so the surface worker stops while the program
  // and the neighbours still exist.
  ~EventsApp() { surfaces->stop(); }
  // Calls the listener directly on the main thread. The lambda holds its arguments by reference
  // and callers read the counters straight after, so this relies on on_main returning only once
  // the handler has run.
  void fire(const std::string& label, const shell::WindowEvent& event) {
    h->on_main([&] { on_window_event(*h->app, label, event); });
  }
};

TEST(WindowEvents, MovesReachTheOverlayWorkerAndFocusOrCloseResyncTheShortcuts) {
  struct Case {
    const char* name;
    const char* label;
    shell::WindowEvent event;
    int moved;
    int syncs;
  };
  // A move counts for "main" alone, while a focus change in either direction or a closed window
  // asks for one shortcut sync whatever the label. The last three rows pin events that must
  // trigger neither.
  const Case cases[] = {
      {"overlay moved", "main", {K::moved}, 1, 0},
      {"home moved", "home", {K::moved}, 0, 0},
      {"overlay gains focus", "main", {K::focused, true}, 0, 1},
      {"overlay loses focus to another program", "main", {K::focused, false}, 0, 1},
      {"home loses focus", "home", {K::focused, false}, 0, 1},
      {"a window is closed", "home", {K::destroyed}, 0, 1},
      {"overlay resized", "main", {K::resized}, 0, 0},
      {"close requested", "main", {K::close_requested}, 0, 0},
      {"scale changed", "main", {K::scale_changed}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for each row starts both counters at zero, so the exact comparisons also show
    // that start-up itself adds nothing.
    EventsApp a;
    a.fire(c.label, c.event);
    EXPECT_EQ(a.moved.load(), c.moved);
    EXPECT_EQ(a.syncs.load(), c.syncs);
  }
}

// Three events give three calls: the listener does not merge moves, and merging them here would
// break the count.
TEST(WindowEvents, EveryMoveEventIsForwarded) {
  EventsApp a;
  for (int i = 0; i < 3; ++i) a.fire("main", {K::moved});
  EXPECT_EQ(a.moved.load(), 3);
  EXPECT_EQ(a.syncs.load(), 0);
}

TEST(WindowEvents, ThemeChangeSwapsTheTrayAndWindowIcons) {
  struct Case {
    const char* name;
    bool dark;
    std::optional<bool> recording;  // none: core::AppState not registered yet
  };
  const Case cases[] = {
      {"to dark, idle", true, false},
      {"to dark while recording keeps the red mark", true, true},
      {"to light while recording", false, true},
      {"before set-up registered core::AppState", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventsApp a(c.recording.has_value());
    // The tray has to exist before the event, since the swapped icon is read back from it.
    a.h->on_main([&] { build_tray(*a.h->app, false); });
    // Only the field is set and no tray update is asked for, so a recording mark can appear only
    // if the listener reads the state while handling the theme change.
    if (c.recording) a.state->with([&](core::AppStateFields& f) { f.running = *c.recording; });
    // The second value is the focus flag, which has no part here; the third says whether the new
    // theme is dark.
    a.fire("home", {K::theme_changed, false, c.dark});

    // Without a registered state the listener has to fall back to idle rather than fail.
    const bool recording = c.recording.value_or(false);
    auto tray = a.h->backend->tray(kTrayId);
    ASSERT_TRUE(tray && tray->icon);
    auto expected_tray = tray_icon_image(c.dark, recording);
    ASSERT_TRUE(expected_tray);
    EXPECT_EQ(tray->icon->rgba, expected_tray->rgba);
    // Guards the comparison above: if both themes gave the same picture, an icon that was never
    // swapped would pass too.
    EXPECT_NE(tray->icon->rgba, tray_icon_image(!c.dark, recording)->rgba) << "the glyph follows the theme";
    EXPECT_EQ(tray->tooltip, recording ? "Virel Assistant: recording" : "Virel Assistant");

    auto expected_window = window_icon_image(c.dark);
    ASSERT_TRUE(expected_window);
    // The event names only "home", yet the icons of both windows must change.
    for (const char* label : {"home", "main"}) {
      auto icon = a.h->backend->window_icon(label);
      ASSERT_TRUE(icon) << label;
      EXPECT_EQ(icon->rgba, expected_window->rgba) << label;
    }
  }
}

}  // namespace
}  // namespace virel::app
