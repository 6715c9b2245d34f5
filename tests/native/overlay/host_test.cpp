// The overlay host on the in-memory back end: the home reveal and its rollback, the activation
// guard, the commands' refusals and the stealth command's event.
#include <gtest/gtest.h>

#include "../shell/headless_fixture.hpp"
#include "overlay/host.hpp"
#include "eventually.hpp"
#include "platform/activation_guard.hpp"

namespace virel::overlay {
namespace {

using shell::testing::HeadlessApp;

// Physical = logical on the in-memory back end.
class FakeDesktop final : public OverlayDesktop {
 public:
  explicit FakeDesktop(shell::App& app) : app_(app) {}
  // Reads the in-memory window state, so a label with no window becomes a failure instead of an
  // empty rectangle.
  Result<Rect> outer_rect(const std::string& label) override {
    auto st = app_.backend().window_state(label);
    if (!st) return fail("overlay HWND is no longer valid");
    return Rect{st->x, st->y, st->width, st->height};
  }
  double window_scale(const std::string&) override { return 1; }
  Result<DesktopMonitors> monitors() override {
    return DesktopMonitors{{{"screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}}, Rect{0, 0, 1920, 1080}};
  }
  // The status of the position call is dropped and only the size call decides the outcome. The
  // callback runs before this method returns, so a caller sees its move settled at once.
  void move_resize(const std::string& label, const Rect& r, std::function<void(Status)> settled) override {
    (void)app_.backend().set_position(label, {r.x, r.y});
    settled(app_.backend().set_size(label, {r.width, r.height}));
  }
  Status move(const std::string& label, double x, double y) override { return app_.backend().set_position(label, {x, y}); }
  KeyState keys() override { return {}; }
  Result<PointerState> pointer() override { return PointerState{}; }
  Status click_through(const std::string&) override { return {}; }
  // The callback is dropped, so nothing registered here runs during these tests.
  void every(unsigned, std::function<bool()>) override {}

 private:
  shell::App& app_;
};

// Builds a headless app, the hidden windows "main" and "home", and a host on the fake desktop,
// then starts the motion worker. The hooks capture this, so a Fixture must stay at one address for
// as long as its host lives.
struct Fixture {
  HeadlessApp h;
  bool shown = true;
  std::shared_ptr<OverlayHost> host;
  explicit Fixture(bool stealth = true) {
    OverlayHooks hooks;
    // Reads the flag at call time, so a test can turn the overlay off after the host is built.
    hooks.overlay_shown = [this] { return shown; };
    hooks.motion_blocked = [] { return false; };
    host = std::make_shared<OverlayHost>(*h.app, std::make_unique<FakeDesktop>(*h.app), hooks, stealth);
    h.on_main([this] {
      for (const char* label : {"main", "home"}) {
        // A label that already has a window is left as it is, so the settings below apply only to
        // windows made here.
        if (h.app->has_window(label)) continue;
        config::WindowSettings w;
        w.label = label;
        w.url = "index.html";
        w.visible = false;
        w.width = 560;
        w.height = 400;
        // A failed assertion leaves only this lambda: the remaining windows are not created, but
        // the constructor carries on.
        ASSERT_TRUE(h.app->create_window(w));
      }
    });
    // Started last, so that both windows exist before the worker begins.
    host->start_motion_worker();
  }
  // Gives up the host while the app and the flag that its hooks read are still alive.
  ~Fixture() { host.reset(); }
  // Copies the state inside on_main, so the caller can examine it afterwards. The label must name
  // an existing window, because the result is dereferenced without a test.
  shell::WindowState state(const std::string& label) {
    shell::WindowState st;
    h.on_main([&] { st = *h.backend->window_state(label); });
    return st;
  }
};

TEST(OverlayHost, HomeRevealShowsWithTheModeAndRollsBackOnFailure) {
  Fixture f;
  Status revealed;
  f.h.on_main([&] { revealed = f.host->reveal_home_preserving_focus("home"); });
  ASSERT_TRUE(revealed) << revealed.error();
  auto home = f.state("home");
  EXPECT_TRUE(home.visible);
  EXPECT_TRUE(home.capture_excluded && home.skip_taskbar) << "the mode lands on the shown window";

  // The first reveal left the window visible. It has to be hidden again, or the last check could
  // not tell a rolled-back reveal from one that did nothing.
  f.h.on_main([&] { (void)f.h.backend->hide("home"); });
  f.h.backend->fail_next("home", "unminimize refused");
  f.h.on_main([&] { revealed = f.host->reveal_home_preserving_focus("home"); });
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), "unminimize refused");
  EXPECT_FALSE(f.state("home").visible);
}

TEST(OverlayHost, CentreGuideStaysOutOfTheCaptureWhileExclusionIsWanted) {
  for (bool stealth : {true, false}) {
    SCOPED_TRACE(stealth ? "stealth on" : "stealth off");
    Fixture f(stealth);
    // The motion worker builds the guide window in its own time, so its existence is awaited
    // before state() dereferences it.
    ASSERT_TRUE(virel::testing::eventually([&] {
      bool exists = false;
      f.h.on_main([&] { exists = f.h.app->has_window("center-guide"); });
      return exists;
    }));
    EXPECT_EQ(f.state("center-guide").capture_excluded, stealth) << "as built by the motion worker";

    // The job carries the generation current at this point, and the same job is used again for the
    // second show below.
    const GuideJob job{f.host->motion(), f.host->motion()->current_generation(), 1, Rect{0, 0, 1920, 1080}};
    Status shown;
    f.h.on_main([&] { shown = f.host->show_center_guide(job); });
    ASSERT_TRUE(shown) << shown.error();
    auto guide = f.state("center-guide");
    EXPECT_TRUE(guide.visible);
    EXPECT_EQ(guide.capture_excluded, stealth);

    // With stealth on the guide is excluded already, so a hold would prove nothing. The rest runs
    // for the second pass only.
    if (stealth) continue;
    // A capture hold (a coach screenshot) wants the exclusion whatever the mode.
    f.h.on_main([&] { ASSERT_TRUE(f.h.backend->show("main")); });
    // Starts as a failure, so the assertion below passes only if the lambda really stored a hold.
    Result<std::uint64_t> hold = fail("not taken");
    f.h.on_main([&] { hold = f.host->take_capture_hold(); });
    ASSERT_TRUE(hold) << hold.error();
    // The first show left the guide capturable with stealth off. Showing it again under the hold
    // is what has to turn the exclusion on.
    f.h.on_main([&] { shown = f.host->show_center_guide(job); });
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(f.state("center-guide").capture_excluded);
    // The hold is given back by the value that taking it returned.
    f.h.on_main([&] { EXPECT_TRUE(f.host->release_capture_hold(*hold)); });
  }
}

TEST(OverlayHost, ActivationGuardNestsAndFails) {
  EXPECT_FALSE(platform::activation_guard_active());
  int runs = 0;
  auto status = platform::with_activation_guard([&]() -> Status {
    EXPECT_TRUE(platform::activation_guard_active());
    // The inner call runs its action while the outer guard is still held, and its status passes
    // out through both levels.
    return platform::with_activation_guard([&]() -> Status {
      ++runs;
      return {};
    });
  });
  EXPECT_TRUE(status);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(platform::activation_guard_active()) << "the inner guard does not clear the outer one early";
#ifdef VIREL_TEST_HOOKS
  // The fault switch exists only in builds with the test hooks.
  platform::set_activation_guard_fault("hook refused");
  status = platform::with_activation_guard([&]() -> Status {
    ++runs;
    return {};
  });
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the fault
  // would stay set for later tests.
  platform::set_activation_guard_fault(std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "could not preserve external focus: hook refused");
  EXPECT_EQ(runs, 1) << "the action does not run";
#endif
}

TEST(OverlayHost, CommandRefusalsPostNothing) {
  Fixture f;
  const auto before = f.host->motion()->current_generation();
  struct Case {
    std::function<Result<OrderedJson>()> call;
    std::string text;
  };
  // "Move-Up" shows that action names are matched with their case. "monitor-left" is refused here,
  // although the worker itself takes unknown monitor- texts as previous, so the command has to
  // filter names before it posts.
  const Case cases[] = {
      {[&] { return f.host->set_overlay_geometry(0, 0, 0.5, 10, before); }, "invalid overlay physical geometry"},
      {[&] { return f.host->set_overlay_geometry(10'000'001, 0, 400, 400, before); }, "invalid overlay physical geometry"},
      {[&] { return f.host->set_overlay_height(0.99, false); }, "invalid overlay logical height"},
      {[&] { return f.host->set_overlay_height(100'000.5, true); }, "invalid overlay logical height"},
      {[&] { return f.host->overlay_window_command("Move-Up", false); }, "unknown overlay window action"},
      {[&] { return f.host->overlay_window_command("", false); }, "unknown overlay window action"},
      {[&] { return f.host->overlay_window_command("monitor-left", false); }, "unknown overlay window action"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // A posted window action starts a new generation, so an unchanged number shows that these
  // refusals came before the mailbox.
  EXPECT_EQ(f.host->motion()->current_generation(), before);
  f.shown = false;
  // With the overlay not shown there are no bounds to return, so the call fails with the cancelled
  // text rather than giving an empty answer.
  auto gesture = f.host->begin_overlay_pointer_gesture();
  ASSERT_FALSE(gesture);
  EXPECT_EQ(gesture.error(), "overlay pointer gesture cancelled");
  EXPECT_EQ(f.host->motion()->current_generation(), before) << "the not-shown short cut leaves the generation";
}

TEST(OverlayHost, GestureAnswersBoundsInOrder) {
  Fixture f;
  // The fixture creates "main" hidden, so it is shown before a gesture is asked for.
  f.h.on_main([&] { (void)f.h.backend->show("main"); });
  auto bounds = f.host->begin_overlay_pointer_gesture();
  ASSERT_TRUE(bounds) << bounds.error();
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison checks the order of the keys as well as their
  // names.
  for (auto it = bounds->begin(); it != bounds->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"minX", "minY", "maxX", "maxY", "x", "y", "width", "height", "dpr",
                                            "generation"}));
  // Beginning a gesture starts a new generation. The answer must carry that new number, because
  // later geometry requests are judged stale or current by it.
  EXPECT_EQ((*bounds)["generation"].get<std::uint64_t>(), f.host->motion()->current_generation());
}

}  // namespace
}  // namespace virel::overlay
