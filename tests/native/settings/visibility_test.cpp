// The assistant surfaces toggle against fake windows: hide and bring back in every situation of
// the scenario table, the refusals, the undo of a failed hide, and the on-screen rule.
#include <gtest/gtest.h>

#include <map>

#include "settings/visibility.hpp"
#include "test_support.hpp"

namespace virel::settings {
namespace {

// Presses the surfaces toggle against a port whose windows are plain flags, then compares the
// ordered call list, the returned status and the runtime's hidden state. The runtime carries the
// record of what was hidden from one press to the next, while the fake port carries window flags,
// the current meeting and injected errors. Tests change the port between presses to imitate a
// meeting ending, a window vanishing or a step failing. The last test checks the geometric
// on-screen rule on its own, without port or runtime.
struct Win {
  bool exists = true;
  bool on_screen = true;
};

class FakeSurfaces final : public VisibilityPort {
 public:
  std::optional<std::string> current_meeting_id() override { return meeting; }
  bool overlay_parked() override { return parked; }
  // The map's operator[] inserts a default Win for an unknown label, and that default exists and
  // is on screen; a test for a missing window must therefore clear the flag explicitly.
  bool window_exists(const std::string& label) override { return windows[label].exists; }
  bool surface_on_screen(const std::string& label) override {
    return windows[label].exists && windows[label].on_screen;
  }
  // Leaves parked untouched, which is why the parked scenario sees the same call on both presses.
  // The call is recorded before the error check, so failed attempts show up in the list too.
  Status show_overlay_surface() override {
    calls.push_back("show overlay");
    if (show_error) return fail(*show_error);
    windows["main"].on_screen = true;
    return {};
  }
  Status run_window_update(bool focus) override {
    calls.push_back(focus ? "home focused" : "home unfocused");
    // Home is created if it was missing, so this step cannot fail here; focus survives only in the
    // recorded text.
    windows["home"].exists = windows["home"].on_screen = true;
    return {};
  }
  Status park_overlay() override {
    calls.push_back("park overlay");
    windows["main"].on_screen = false;
    return {};
  }
  Status hide_home() override {
    calls.push_back("hide home");
    if (hide_error) return fail(*hide_error);
    windows["home"].on_screen = false;
    return {};
  }
  bool toggle_registered() override { return registered; }
  void close_meeting_prompt() override { calls.push_back("close prompt"); }

  std::map<std::string, Win> windows{{"home", {}}, {"main", {}}};
  std::optional<std::string> meeting;
  bool parked = false;
  bool registered = true;
  // An injected error stays in force for every later call until the test resets it.
  std::optional<std::string> show_error, hide_error;
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

// Each row gives the window state before the first press, the meeting at each press and the calls
// expected from both. For example, hiding during meeting-a and returning during meeting-b brings
// home back unfocused and leaves the overlay away, because the overlay belonged to the other
// meeting.
TEST(SurfacesToggle, ScenarioTable) {
  struct Case {
    const char* name;
    Win home, overlay;
    std::optional<std::string> meeting_at_hide, meeting_at_return;
    bool parked;
    Calls first, second;
    bool hidden_after_first;
  };
  const std::string a = "meeting-a", b = "meeting-b";
  const std::vector<Case> cases = {
      {"home alone, no meeting", {true, true}, {true, false}, {}, {}, false,
       {"close prompt", "hide home"}, {"home focused"}, true},
      {"overlay of a meeting, home hidden", {true, false}, {true, true}, a, a, false,
       {"close prompt", "park overlay"}, {"show overlay"}, true},
      {"both during a meeting: overlay first, then home, neither focused", {true, true}, {true, true}, a, a, false,
       {"close prompt", "park overlay", "hide home"}, {"show overlay", "home unfocused"}, true},
      {"hidden during a meeting that ended: home comes back focused", {true, true}, {true, true}, a, {}, false,
       {"close prompt", "park overlay", "hide home"}, {"home focused"}, true},
      {"hidden during A, B running: home unfocused, no overlay", {true, true}, {true, true}, a, b, false,
       {"close prompt", "park overlay", "hide home"}, {"home unfocused"}, true},
      {"nothing on screen, no meeting: home shown focused", {true, false}, {true, false}, {}, {}, false,
       {"home focused"}, {"close prompt", "hide home"}, false},
      {"nothing on screen during a meeting: overlay shown", {true, false}, {true, false}, a, a, false,
       {"show overlay"}, {"close prompt", "park overlay"}, false},
      {"a parked overlay counts as not on screen", {true, false}, {true, true}, a, a, true,
       {"show overlay"}, {"show overlay"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisibilityRuntime runtime;
    FakeSurfaces port;
    port.windows = {{"home", c.home}, {"main", c.overlay}};
    port.meeting = c.meeting_at_hide;
    port.parked = c.parked;
    ASSERT_TRUE(toggle_assistant_surfaces(runtime, port));
    EXPECT_EQ(port.calls, c.first);
    EXPECT_EQ(runtime.surfaces_hidden(), c.hidden_after_first);
    port.calls.clear();
    // Only the meeting changes between presses; window flags stay as the first press left them.
    port.meeting = c.meeting_at_return;
    // A parked overlay stays parked: the second press again finds nothing on screen.
    EXPECT_TRUE(toggle_assistant_surfaces(runtime, port));
    EXPECT_EQ(port.calls, c.second);
    // Rows whose first press showed something are left out, since their second press may hide and
    // so rightly end in the hidden state.
    if (c.hidden_after_first) {
      EXPECT_FALSE(runtime.surfaces_hidden());
      EXPECT_FALSE(runtime.hidden().has_value());
    }
  }
}

TEST(SurfacesToggle, HideRefusedWithoutTheToggleShortcut) {
  VisibilityRuntime runtime;
  FakeSurfaces port;
  // The refusal has to come before the first port call; otherwise the user would lose the surfaces
  // with no shortcut to bring them back.
  port.registered = false;
  EXPECT_EQ(toggle_assistant_surfaces(runtime, port).error(), "shortcut_return_unavailable");
  EXPECT_TRUE(port.calls.empty()) << "nothing hidden, the prompt left alone";
  EXPECT_FALSE(runtime.surfaces_hidden());
}

TEST(SurfacesToggle, FailedHideIsUndoneAtOnce) {
  testing::LogCapture logs;
  VisibilityRuntime runtime;
  FakeSurfaces port;
  port.meeting = "m";
  // Home fails after the overlay is already parked, so the undo has a real change to reverse. Home
  // returns unfocused because the meeting is still running.
  port.hide_error = "home surface remained visible";
  EXPECT_EQ(toggle_assistant_surfaces(runtime, port).error(), "home surface remained visible");
  EXPECT_EQ(port.calls, (Calls{"close prompt", "park overlay", "hide home", "show overlay", "home unfocused"}))
      << "the overlay parked before the failure comes back at once";
  EXPECT_FALSE(runtime.surfaces_hidden());

  // The undo fails too: the state stays hidden with its record for the next press.
  port.calls.clear();
  port.windows["main"].on_screen = true;
  // With showing broken as well, the undo cannot finish. The caller still gets the original hide
  // error; the failed recovery appears only as a warning in the log.
  port.show_error = "overlay surface did not become visible";
  EXPECT_EQ(toggle_assistant_surfaces(runtime, port).error(), "home surface remained visible");
  EXPECT_TRUE(runtime.surfaces_hidden());
  EXPECT_EQ(runtime.hidden(), (HiddenSurfaces{"m", true, true}));
  EXPECT_EQ(logs.count(log::Level::warn, "partial hide recovery failed"), 1);
  // hide_error is still set, yet the next press succeeds: the kept record sends it down the return
  // path, which never calls hide_home, although the fake still has home on screen.
  port.show_error.reset();
  port.calls.clear();
  EXPECT_TRUE(toggle_assistant_surfaces(runtime, port));
  EXPECT_EQ(port.calls, (Calls{"show overlay", "home unfocused"}));
}

TEST(SurfacesToggle, MissingWindows) {
  VisibilityRuntime runtime;
  FakeSurfaces port;
  port.meeting = "m";
  // With home off screen, the first press hides the overlay alone, so the return depends entirely
  // on that window.
  port.windows["home"].on_screen = false;
  ASSERT_TRUE(toggle_assistant_surfaces(runtime, port));  // hides the overlay
  port.windows["main"].exists = false;
  EXPECT_EQ(toggle_assistant_surfaces(runtime, port).error(), "overlay unavailable");
  EXPECT_TRUE(runtime.surfaces_hidden()) << "bring-back failures stay hidden";
  // The first flag asks for the overlay and the second for home: the missing overlay does no harm
  // while only home is requested.
  EXPECT_EQ(run_surface_visibility_job(false, true, port), Status{});
  port.windows["home"].exists = false;
  EXPECT_EQ(run_surface_visibility_job(false, true, port).error(), "home unavailable");
  EXPECT_EQ(run_surface_visibility_job(true, false, port).error(), "overlay unavailable");
  // Clearing drops the hidden state without showing any window.
  runtime.clear();
  EXPECT_FALSE(runtime.surfaces_hidden());
}

TEST(SurfaceOnScreen, StrictOverlapWithoutOverflow) {
  // The monitors sit side by side, covering x from 0 to 1919 and from 1920 to 3199.
  const std::vector<PixelBox> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    PixelBox window;
    bool visible, minimized, expected;
  };
  // A shared edge is not overlap: x -400 with width 400 ends at 0 and fails, while x -399 ends at
  // 1 and passes. In the extreme rows, 2147483647 + 2147483647 exceeds a 32-bit int, so the edges
  // need wider arithmetic; -2147483648 + 2147483647 is -1, still left of the first monitor.
  const std::vector<Case> cases = {
      {{100, 100, 400, 300}, true, false, true},
      {{100, 100, 400, 300}, false, false, false},
      {{100, 100, 400, 300}, true, true, false},
      {{-400, 0, 400, 300}, true, false, false},           // touches the left edge only
      {{-399, 0, 400, 300}, true, false, true},            // one pixel inside
      {{3200, 0, 100, 100}, true, false, false},           // right of the second monitor
      {{0, 1080, 100, 100}, true, false, false},           // just below the first
      {{2147483647, 2147483647, 2147483647, 2147483647}, true, false, false},
      {{-2147483648LL, -2147483648LL, 2147483647, 2147483647}, true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(surface_on_screen(c.visible, c.minimized, c.window, monitors), c.expected)
        << c.window.x << "," << c.window.y;
}

}  // namespace
}  // namespace virel::settings
