// The motion worker on a fake desktop with a manual clock: steps, held motion, animations,
// monitors, visibility requests, the guide, key checks and every failure text.
#include <gtest/gtest.h>

#include <cmath>

#include "motion_fakes.hpp"

namespace virel::overlay {
namespace {

using testing::FakeEnv;

// Bits of the arrow mask in KeyState and HeldChord. They combine by OR, so right and down held
// together are 10.
constexpr std::uint8_t kRight = 2, kDown = 8;

// Drives the worker directly on the test's own thread, with the fake environment supplying time,
// keys and monitors. The worker is built from rt and env, so it has to be declared after them.
struct Harness {
  std::shared_ptr<OverlayMotionRuntime> rt = std::make_shared<OverlayMotionRuntime>();
  FakeEnv env;
  MotionWorker worker{rt, env};

  // Hands the request straight to the worker, past the mailbox, so there is no coalescing here. By
  // default the generation is moved on first, which ends motion in progress; pass false to
  // continue a hold, gesture or animation. The reply is the return value, and nothing is read from
  // the channel.
  OverlayMotionReply send(MotionPayload p, bool new_generation = true) {
    if (new_generation) cancel_overlay_motion_generation(*rt, false, 0);
    auto [tx, rx] = runtime::bounded_channel<OverlayMotionReply>(1);
    OverlayMotionRequest request{std::move(tx), std::move(p), rt->current_generation()};
    return worker.handle(request);
  }
  // Ticks at 60 Hz for `ms` milliseconds while the worker is active.
  void run_for(int ms) {
    // Time goes in whole steps of 16 ms and is rounded up: 100 gives 7 steps, or 112 ms, and 200
    // gives 13, or 208 ms.
    for (int t = 0; t < ms; t += 16) {
      env.advance_ms(16);
      // Called outside the active test, so the guide's time limit is checked at each step whether
      // or not anything is moving.
      worker.expire_guide();
      if (worker.active()) {
        ASSERT_TRUE(worker.tick());
      }
    }
  }
  Rect rect() const { return env.window.rect; }
};

std::string failed_text(const OverlayMotionReply& r) {
  auto* f = as_failed(r);
  // The placeholder makes a comparison with an expected error text fail readably when the reply
  // was not a failure.
  return f ? f->text : "<not failed>";
}

HeldChord chord(std::int8_t dx, std::int8_t dy, std::uint8_t arrows, bool accelerated = false, std::uint8_t mods = 0) {
  return HeldChord{0, dx, dy, std::uint8_t(accelerated ? 1 : 0), mods, arrows};
}

TEST(MotionWorker, DiscreteStepsAnimateToTheirTarget) {
  struct Case {
    const char* action;
    bool accelerated;
    double scale;
    Rect expected;
  };
  // A move step is 24 px and a resize step 16 px, three times that when accelerated (72 and 48),
  // multiplied by the monitor scale. At scale 2 move-down therefore goes from 100 to 148.
  const Case cases[] = {
      {"move-right", false, 1, {124, 100, 400, 500}},  {"move-right", true, 1, {172, 100, 400, 500}},
      {"move-up", false, 1, {100, 76, 400, 500}},      {"resize-down", false, 1, {100, 100, 400, 516}},
      {"resize-left", true, 1, {100, 100, 352, 500}},  {"move-down", false, 2, {100, 148, 800, 1000}},
      {"resize-left", false, 1, {100, 100, 384, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.accelerated ? " accelerated" : ""));
    Harness h;
    if (c.scale != 1) {
      h.env.monitors = {{"big", {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, c.scale}};
      h.env.primary = Rect{0, 0, 3840, 2160};
      // At scale 2 this is the same logical size, 400 by 500, that the other cases start with.
      h.env.window.rect = {100, 100, 800, 1000};
    }
    ASSERT_TRUE(is_done(h.send(WindowAction{c.accelerated, c.action})));
    EXPECT_TRUE(h.worker.state().animation);
    h.run_for(100);
    EXPECT_NE(h.rect(), c.expected) << "still on its way after 0.1 s";
    // Adds 208 ms to the 112 ms already run, by which time the animation must have ended exactly
    // on its target and left the worker idle.
    h.run_for(200);
    EXPECT_EQ(h.rect(), c.expected);
    EXPECT_FALSE(h.worker.active());
  }
}

TEST(MotionWorker, ResizeAtTheMinimumKeepsTheSize) {
  Harness h;
  // One step would make the window 304 px wide. It is already at its smallest, so both its size
  // and its position must stay.
  h.env.window.rect = {100, 100, 320, 400};
  ASSERT_TRUE(is_done(h.send(WindowAction{false, "resize-left"})));
  h.run_for(300);
  EXPECT_EQ(h.rect(), (Rect{100, 100, 320, 400}));
}

TEST(MotionWorker, ReducedMotionAppliesAtOnce) {
  Harness h;
  h.rt->set_reduced_motion(true);
  ASSERT_TRUE(is_done(h.send(WindowAction{false, "move-right"})));
  // The clock has not moved since the request, so the whole 24 px step was applied while it was
  // handled.
  EXPECT_EQ(h.rect().x, 124);
  EXPECT_FALSE(h.worker.state().animation);
}

TEST(MotionWorker, RepeatedPressesStepFromTheAnimationTarget) {
  Harness h;
  const std::vector<HeldChord> chords = {chord(1, 0, kRight)};
  ASSERT_TRUE(is_done(h.send(HeldDirection{{MotionMode::move, 1, 0}, false, chords})));
  h.run_for(32);
  // Sent in the same generation, so the first animation is still there to build on. The new step
  // counts from its target, 124, and ends at 148; counting from the position halfway would fall
  // short.
  ASSERT_TRUE(is_done(h.send(HeldDirection{{MotionMode::move, 1, 0}, false, chords}, false)));
  h.run_for(300);
  EXPECT_EQ(h.rect().x, 148);
}

TEST(MotionWorker, HeldKeysRampToFullSpeedAndStopOnRelease) {
  // These values fit t²/0.24 up to 0.12 s and t − 0.06 after it. That is the distance covered, in
  // seconds of full speed, when the speed rises evenly over the first 0.12 s.
  EXPECT_DOUBLE_EQ(eased_hold_time(0.06), 0.015);
  EXPECT_DOUBLE_EQ(eased_hold_time(0.12), 0.06);
  EXPECT_DOUBLE_EQ(eased_hold_time(0.5), 0.44);
  Harness h;
  const std::vector<HeldChord> chords = {chord(1, 0, kRight)};
  // The keys must read as down before the request is handled, since the hold lasts only while they
  // do.
  h.env.window.keys = {0, kRight};
  ASSERT_TRUE(is_done(h.send(HeldDirection{{MotionMode::move, 1, 0}, false, chords})));
  ASSERT_TRUE(h.worker.state().hold);
  h.run_for(176);  // inside the first 0.18 s: only the discrete step
  EXPECT_EQ(h.rect().x, 124);
  h.run_for(496);
  // 0.672 s held: 24 px step + 640 × e(0.672 − 0.18) px, on whole ticks.
  const double expected = 124 + 640 * eased_hold_time(0.672 - 0.18);
  // 0.492 s of continuous motion counts as 0.432 s at full speed, so 640 × 0.432 is about 276 px
  // and x should be near 400. One tick at full speed is about 10 px, so the tolerance is well
  // under a tick.
  EXPECT_NEAR(h.rect().x, expected, 3);
  h.env.window.keys = {};
  h.run_for(32);
  EXPECT_FALSE(h.worker.state().hold);
  // Sampled after the release has been noticed, so any further movement would come from a hold or
  // animation left running.
  const double stopped_at = h.rect().x;
  h.run_for(100);
  EXPECT_EQ(h.rect().x, stopped_at);
}

TEST(MotionWorker, DiagonalMovesAsFastAsStraight) {
  auto distance = [](bool diagonal) {
    Harness h;
    h.env.window.rect = {400, 100, 400, 500};
    std::vector<HeldChord> chords = {chord(1, 0, kRight), chord(0, 1, kDown)};
    h.env.window.keys = {0, std::uint8_t(diagonal ? (kRight | kDown) : kRight)};
    EXPECT_TRUE(is_done(h.send(HeldDirection{{MotionMode::move, 1, 0}, false, chords})));
    // Passes the discrete step and the 0.18 s delay, so the distance measured below is continuous
    // motion only.
    h.run_for(208);
    const Rect start = h.rect();
    h.run_for(160);
    // The length of the path is compared, not one axis. If both axes ran at full speed, the
    // diagonal would be about 1.41 times as long as the straight run.
    return std::hypot(h.rect().x - start.x, h.rect().y - start.y);
  };
  EXPECT_NEAR(distance(true), distance(false), 2.5);
}

TEST(MotionWorker, SecondArrowJoiningAHoldIsNotAStep) {
  Harness h;
  std::vector<HeldChord> chords = {chord(1, 0, kRight), chord(0, 1, kDown)};
  h.env.window.keys = {0, kRight};
  ASSERT_TRUE(is_done(h.send(HeldDirection{{MotionMode::move, 1, 0}, false, chords})));
  h.run_for(300);
  h.env.window.keys = {0, kRight | kDown};
  const double y = h.rect().y;
  // Keeps the generation, because a new one would end the hold that the second arrow is meant to
  // join.
  ASSERT_TRUE(is_done(h.send(HeldDirection{{MotionMode::move, 0, 1}, false, chords}, false)));
  EXPECT_TRUE(h.worker.state().hold);
  EXPECT_LT(h.rect().y - y, 24) << "no discrete step for the joining arrow";
}

TEST(MotionWorker, ReleasedKeysCancelAContinuousStepInTheJob) {
  Harness h;
  std::vector<HeldChord> chords = {chord(1, 0, kRight)};
  h.env.window.keys = {0, kRight};
  ASSERT_TRUE(is_done(h.send(HeldDirection{{MotionMode::move, 1, 0}, false, chords})));
  h.run_for(400);
  // 400 ms is past the 0.18 s delay, so the next tick makes a continuous step. The test needs
  // that, as a hold still in its delay would move nothing anyway.
  ASSERT_TRUE(h.worker.state().hold && h.worker.state().hold->moving);
  const Rect before = h.rect();
  // The worker reads the keys down; the main-thread job then reads them up.
  int reads = 0;
  h.env.window.before_read_keys = [&] {
    // The first read is the worker's own and still shows the key down. The second comes from the
    // apply job, which must then drop the step although the worker had already asked for it.
    if (++reads == 2) h.env.window.keys = {};
  };
  h.env.advance_ms(16);
  ASSERT_TRUE(h.worker.tick());
  EXPECT_EQ(h.rect(), before);
}

TEST(MotionWorker, MonitorNextAndPrevious) {
  Harness h;
  h.env.monitors = {{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1},
                    {"B", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2},
                    {"C", {0, 1080, 1920, 1080}, {0, 1080, 1920, 1080}, 1}};
  // Sorted A (0,0), C (0,1080), B (1920,0): next from A is C, previous from A is B at scale 2.
  ASSERT_TRUE(is_done(h.send(WindowAction{false, "monitor-next"})));
  // Centred in the work area of C: x is (1920 − 400) / 2 = 760 and y is 1080 + (1080 − 500) / 2 =
  // 1370.
  EXPECT_EQ(h.rect(), (Rect{760, 1370, 400, 500}));
  ASSERT_TRUE(is_done(h.send(WindowAction{false, "monitor-previous"})));
  ASSERT_TRUE(is_done(h.send(WindowAction{false, "monitor-previous"})));
  // The first previous returns to A and the second wraps round to B. There 400 by 500 becomes 800
  // by 1000, and the 2560 by 1400 work area leaves margins of 880 and 200.
  EXPECT_EQ(h.rect(), (Rect{1920 + 880, 200, 800, 1000})) << "size doubled on the scale-2 monitor";
}

TEST(MotionWorker, MonitorWalkOrder) {
  Harness h;
  // Listed out of order on purpose: the walk goes by position, x first and then y, not by the
  // order in which the monitors are reported.
  h.env.monitors = {{"B", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1},
                    {"C", {0, 1080, 1920, 1080}, {0, 1080, 1920, 1080}, 1},
                    {"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}};
  std::vector<std::string> visited;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(is_done(h.send(WindowAction{false, "monitor-next"})));
    auto layout = h.env.read_layout();
    visited.push_back(layout->monitor().name);
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"C", "B", "A"}));
  // The third step ended on A, the first in the order, so going back wraps round to the last one,
  // B.
  ASSERT_TRUE(is_done(h.send(WindowAction{false, "monitor-sideways"})));
  EXPECT_EQ(h.env.read_layout()->monitor().name, "B") << "any other monitor- text counts as previous";
}

TEST(MotionWorker, PauseDefersHeightAndRestoreAppliesIt) {
  Harness h;
  ASSERT_TRUE(is_done(h.send(Pause{})));
  h.env.window.blocked = true;
  // Answered Done at once although nothing has changed yet. The worker keeps the height for the
  // restore.
  ASSERT_TRUE(is_done(h.send(SetHeight{false, 700}, false)));
  EXPECT_EQ(h.rect().height, 500) << "the window is not touched while paused";
  h.env.window.rect = {-5000, -5000, 400, 500};  // put away meanwhile
  ASSERT_TRUE(is_done(h.send(Restore{48, 48})));
  // The position is the one recorded at the pause, neither the parked −5000 nor the 48, 48 carried
  // by the request. The height is the deferred 700, applied although the window still reports
  // motion as blocked.
  EXPECT_EQ(h.rect(), (Rect{100, 100, 400, 700}));
  EXPECT_FALSE(h.worker.state().paused);
}

TEST(MotionWorker, RestoreMergesAWaitingHeightOfItsGeneration) {
  Harness h;
  ASSERT_TRUE(is_done(h.send(Pause{})));
  // Posted to the mailbox and not passed to the worker, so it is still in its slot when the
  // restore runs. The restore has to take it out and answer its caller as well.
  auto height = post_overlay_motion_request(*h.rt, SetHeight{false, 640}, h.rt->current_generation());
  ASSERT_TRUE(height);
  ASSERT_TRUE(is_done(h.send(Restore{48, 48})));
  auto answered = height->try_recv();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(is_done(*answered));
  EXPECT_EQ(h.rect(), (Rect{100, 100, 400, 640}));
}

TEST(MotionWorker, AFailedRestoreKeepsTheWaitingHeightForTheNextOne) {
  Harness h;
  ASSERT_TRUE(is_done(h.send(Pause{})));
  auto height = post_overlay_motion_request(*h.rt, SetHeight{false, 640}, h.rt->current_generation());
  ASSERT_TRUE(height);
  h.env.layout_fault = "monitors unreadable";
  EXPECT_EQ(failed_text(h.send(Restore{48, 48})), "monitors unreadable");
  bool closed = false;
  // No reply together with an open channel means the request is still alive. A dropped request
  // would also give no reply, but with the channel closed.
  EXPECT_FALSE(height->try_recv(&closed)) << "the height is neither answered nor dropped";
  EXPECT_FALSE(closed) << "its caller must not see a disconnected worker";
  {
    std::lock_guard lock(h.rt->point->mutex);
    EXPECT_TRUE(h.rt->mailbox.height_slot) << "the height waits in its slot again";
  }
  h.env.layout_fault.reset();
  // Retried in the same generation as the failed restore. It must pick up the height that was put
  // back and then answer it.
  ASSERT_TRUE(is_done(h.send(Restore{48, 48}, false)));
  auto answered = height->try_recv();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(is_done(*answered));
  EXPECT_EQ(h.rect(), (Rect{100, 100, 400, 640}));
}

TEST(MotionWorker, RestoreOntoAVanishedMonitorCentresOnThePrimary) {
  Harness h;
  h.env.monitors = {{"P", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1},
                    {"Q", {1920, 0, 2880, 1620}, {1920, 0, 2880, 1620}, 1.5}};
  // Lies on Q, where 600 by 750 at scale 1.5 is a logical 400 by 500.
  h.env.window.rect = {2000, 100, 600, 750};
  ASSERT_TRUE(is_done(h.send(Pause{})));
  h.env.monitors.pop_back();
  ASSERT_TRUE(is_done(h.send(Restore{2000, 100})));
  // With Q gone the logical size is applied at the primary's scale of 1 and centred: (1920 − 400)
  // / 2 = 760 and (1080 − 500) / 2 = 290.
  EXPECT_EQ(h.rect(), (Rect{760, 290, 400, 500}));
}

TEST(MotionWorker, StaleVisibilityRequestsFail) {
  Harness h;
  for (MotionPayload p : {MotionPayload{Restore{}}, MotionPayload{NewMeetingReset{}}}) {
    auto [tx, rx] = runtime::bounded_channel<OverlayMotionReply>(1);
    // Built by hand because send() stamps a request after moving the generation. Here the stamp
    // has to come first, so that the cancel below makes it stale.
    OverlayMotionRequest request{std::move(tx), p, h.rt->current_generation()};
    cancel_overlay_motion_generation(*h.rt, false, 0);
    EXPECT_EQ(failed_text(h.worker.handle(request)), "overlay visibility operation cancelled");
  }
  // A stale pause is still handled.
  auto [tx, rx] = runtime::bounded_channel<OverlayMotionReply>(1);
  OverlayMotionRequest pause{std::move(tx), Pause{}, 0};
  EXPECT_TRUE(is_done(h.worker.handle(pause)));
  EXPECT_TRUE(h.worker.state().paused);
}

TEST(MotionWorker, NewMeetingResetPlacesOnThePrimaryTop) {
  Harness h;
  h.env.monitors = {{"Q", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, 1},
                    {"P", {0, 0, 2880, 1620}, {0, 40, 2880, 1580}, 1.5}};
  h.env.window.rect = {-1800, 100, 400, 500};
  ASSERT_TRUE(is_done(h.send(NewMeetingReset{})));
  // The fresh size is 560 by 400 logical, or 840 by 600 at scale 1.5. It is centred across the
  // primary, (2880 − 840) / 2 = 1020, and sits 16 logical px below the top of the work area: 40 +
  // 24 = 64.
  EXPECT_EQ(h.rect(), (Rect{1020, 64, 840, 600}));
}

TEST(MotionWorker, GestureBoundsAndGeometry) {
  Harness h;
  auto reply = h.send(BeginGesture{});
  auto* gesture = std::get_if<ReplyGesture>(&reply);
  ASSERT_TRUE(gesture);
  // The limits come from the work area, hence 1040 and not the monitor's 1080, and the bounds
  // carry the generation the gesture was started in.
  EXPECT_EQ(gesture->bounds, (OverlayPointerBounds{0, 0, 1920, 1040, 100, 100, 400, 500, 1, h.rt->current_generation()}));
  // Stays in the gesture's generation, which is what allows the geometry to take effect.
  ASSERT_TRUE(is_done(h.send(SetGeometry{{300, 200, 500, 600}}, false)));
  EXPECT_EQ(h.rect(), (Rect{300, 200, 500, 600}));
  // A new generation ends the gesture: geometry of the new generation has no effect.
  ASSERT_TRUE(is_done(h.send(SetGeometry{{0, 0, 500, 600}})));
  EXPECT_EQ(h.rect(), (Rect{300, 200, 500, 600}));
}

TEST(MotionWorker, NotFreeToMoveIsDone) {
  Harness h;
  h.env.window.shown = false;
  EXPECT_TRUE(is_done(h.send(WindowAction{false, "move-up"})));
  EXPECT_TRUE(is_done(h.send(BeginGesture{})));
  // Being hidden is not an error: both requests are answered Done, and the window must not have
  // been moved at all.
  EXPECT_EQ(h.env.window.moves, 0);
}

TEST(MotionWorker, FailureTexts) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    MotionPayload payload;
    std::string text;
  };
  // Moves the generation on just before the job is applied, so the worker accepts the request but
  // the job finds itself out of date. Each kind of request then has its own cancelled text.
  auto bump = [](Harness& h) { h.env.before_apply = [&h] { cancel_overlay_motion_generation(*h.rt, false, 0); }; };
  const Case cases[] = {
      {"missing window", [](Harness& h) { h.env.window.present = false; }, WindowAction{false, "move-up"},
       "overlay main window is missing"},
      {"unknown direction", [](Harness&) {}, WindowAction{false, "move-sideways"}, "unknown overlay direction"},
      {"layout", [](Harness& h) { h.env.layout_fault = "enumerate monitors: gone"; }, BeginGesture{},
       "enumerate monitors: gone"},
      {"gesture cancelled", bump, BeginGesture{}, "overlay pointer gesture cancelled"},
      {"restore cancelled", bump, Restore{}, "overlay restore cancelled"},
      {"reset cancelled", bump, NewMeetingReset{}, "overlay new meeting reset cancelled"},
      {"maximum", [](Harness& h) { h.env.window.faults["max"] = "x"; }, BeginGesture{}, "clear legacy overlay maximum: x"},
      {"minimum", [](Harness& h) { h.env.window.faults["min"] = "y"; }, BeginGesture{}, "update overlay native minimum: y"},
      {"move", [](Harness& h) { h.env.window.faults["move"] = "z"; }, WindowAction{false, "monitor-next"},
       "apply overlay geometry (SetWindowPos): z"},
      {"read", [](Harness& h) { h.env.window.faults["read"] = "overlay HWND is no longer valid"; }, NewMeetingReset{},
       "overlay HWND is no longer valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new harness, because faults and hooks stay set once arranged.
    Harness h;
    if (c.name == std::string("move")) h.env.window.rect = {0, 0, 500, 500};
    c.arrange(h);
    EXPECT_EQ(failed_text(h.send(c.payload)), c.text);
  }
}

TEST(MotionWorker, GuideShowsOnReachingTheCentreAndHidesAfterPointEight) {
  Harness h;
  const double centre_x = 960 - 200;
  h.env.window.rect = {centre_x - 30, 100, 400, 500};
  // There is no earlier position to compare with, so the first report only records where the
  // window is.
  ASSERT_TRUE(is_done(h.send(WindowMoved{}, false)));  // first observation
  EXPECT_TRUE(h.env.guide_shows.empty());
  h.env.window.rect = {centre_x + 5, 100, 400, 500};
  ASSERT_TRUE(is_done(h.send(WindowMoved{}, false)));
  ASSERT_EQ(h.env.guide_shows.size(), 1u);
  // The guide covers the whole monitor, 1080 high, and not the 1040 px work area.
  EXPECT_EQ(h.env.guide_shows[0].bounds, (Rect{0, 0, 1920, 1080}));
  h.env.window.rect = {centre_x + 3, 100, 400, 500};
  ASSERT_TRUE(is_done(h.send(WindowMoved{}, false)));
  EXPECT_EQ(h.env.guide_shows.size(), 1u) << "moving near the centre does not extend it";
  // The hides so far are counted first, since only a hide after this point tells that the time has
  // run out.
  const int hides = h.env.guide_hides;
  // 784 ms is just short of the 0.8 s limit, and the 32 ms that follow bring it to 816. The clock
  // has stood still since the guide was shown.
  h.run_for(784);
  EXPECT_EQ(h.env.guide_hides, hides);
  h.run_for(32);
  EXPECT_GT(h.env.guide_hides, hides);
  EXPECT_FALSE(h.worker.active());
}

TEST(MotionWorker, GuideRule) {
  MonitorInfo m{"m", {0, 0, 1920, 1080}, 1, {0, 0, 1920, 1080}, true};
  // Gives a window 400 px wide whose centre lies the stated distance from the monitor's centre at
  // 960, negative to the left.
  auto at = [](double centre_offset) { return Rect{960 + centre_offset - 200, 0, 400, 400}; };
  struct Case {
    double before, after;
    bool shows;
  };
  // Coming near from outside (−30 to 5), crossing over (−20 to 20) and landing on the centre from
  // close by (3 to 0) all show the guide. Drifting while near (5 to 3), being centred already (0.4
  // to 0) and stopping 10 px short do not.
  const Case cases[] = {{-30, 5, true}, {5, 3, false}, {-20, 20, true}, {-7, 0.4, true},
                        {3, 0, true},   {0.4, 0, false}, {-30, -10, false}};
  for (const auto& c : cases)
    EXPECT_EQ(guide_should_show(at(c.before), at(c.after).x, 400, m), c.shows) << c.before << " → " << c.after;
  MonitorInfo big{"b", {1920, 0, 2560, 1440}, 2, {1920, 0, 2560, 1440}, false};
  // The centre of this monitor is at x = 3200, and the window's centre goes from 13 px left of it
  // to 11 px right of it.
  EXPECT_TRUE(guide_should_show({1920 + 1280 - 213, 0, 400, 400}, 1920 + 1280 - 200 + 11, 400, big));
}

TEST(MotionWorker, NewGenerationStopsMotionAndHidesTheGuide) {
  Harness h;
  ASSERT_TRUE(is_done(h.send(WindowAction{false, "move-right"})));
  h.run_for(48);
  const Rect at = h.rect();
  const int hides = h.env.guide_hides;
  // Nothing is sent to the worker, so it has to notice the new number by itself on its next tick.
  cancel_overlay_motion_generation(*h.rt, false, 0);
  ASSERT_TRUE(h.worker.tick());
  EXPECT_FALSE(h.worker.state().animation);
  EXPECT_GT(h.env.guide_hides, hides);
  h.run_for(300);
  // The window stays where the animation was interrupted; it neither finishes the step nor goes
  // back.
  EXPECT_EQ(h.rect(), at);
}

TEST(MotionWorker, ThreadServesPostedRequests) {
  auto rt = std::make_shared<OverlayMotionRuntime>();
  FakeEnv env;
  MotionWorker worker(rt, env);
  // Runs the worker's real loop, so the request below goes through the mailbox and blocks until
  // this thread answers it.
  std::thread thread([&] { worker.run(); });
  MotionAccess access{[&] { return rt; }, [] { return true; }};
  auto reply = request_overlay_motion(access, NewMeetingReset{});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(is_done(*reply));
  // Lets the worker's loop end, without which the join would wait for ever. The rectangle is read
  // only after the join, when no other thread can be changing it.
  rt->mark_stopped();
  thread.join();
  // At scale 1 the fresh size stays 560 by 400, with x at (1920 − 560) / 2 = 680 and y 16 px from
  // the top.
  EXPECT_EQ(env.window.rect, (Rect{680, 16, 560, 400}));
}

}  // namespace
}  // namespace virel::overlay
