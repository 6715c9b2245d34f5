// The motion mailbox: stamps, slot coalescing, height merges, the visibility queue, the
// new-meeting drain, the not-shown short cut and the cancel rules.
#include <gtest/gtest.h>

#include "overlay/motion_runtime.hpp"

namespace virel::overlay {
namespace {

// Keeps the receiving end of one posted request, so a test can ask without blocking whether it has
// been answered.
struct Posted {
  ReplyReceiver receiver;
  std::optional<OverlayMotionReply> reply() { return receiver.try_recv(); }
  bool closed_unanswered() {
    bool closed = false;
    auto r = receiver.try_recv(&closed);
    return !r && closed;
  }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused post
// would still reach the dereference below, so tests that expect a refusal call
// post_overlay_motion_request themselves.
Posted post(OverlayMotionRuntime& rt, MotionPayload p, std::optional<std::uint64_t> g = std::nullopt) {
  auto r = post_overlay_motion_request(rt, std::move(p), g);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return Posted{std::move(*r)};
}

TEST(MotionMailbox, StampsGenerations) {
  OverlayMotionRuntime rt;
  auto held1 = post(rt, HeldDirection{});
  EXPECT_EQ(rt.current_generation(), 1u);
  auto held2 = post(rt, HeldDirection{});
  EXPECT_EQ(rt.current_generation(), 1u) << "repeated held presses stay in one generation";
  // Both presses share one slot. The second takes it over, and the first caller is told Done so
  // that it does not wait for a step that will not run by itself.
  auto displaced = held1.reply();
  ASSERT_TRUE(displaced);
  EXPECT_TRUE(is_done(*displaced));
  EXPECT_FALSE(held2.reply());
  std::lock_guard lock(rt.point->mutex);
  EXPECT_EQ(rt.mailbox.motion_slot->generation, 1u);
}

TEST(MotionMailbox, ActionBetweenHeldPressesStartsNewGeneration) {
  OverlayMotionRuntime rt;
  post(rt, HeldDirection{});
  // The generations run 1 for the first press, 2 for this action and 3 for the next press. Without
  // the action the two presses would share generation 1.
  post(rt, WindowAction{false, "reset"});
  post(rt, HeldDirection{});
  EXPECT_EQ(rt.current_generation(), 3u);
}

TEST(MotionMailbox, DisplacedRequestIsAnsweredDone) {
  OverlayMotionRuntime rt;
  // Generation 0 is the current one on a fresh runtime, so neither request is stale and the second
  // really meets the first in the slot.
  auto first = post(rt, SetGeometry{{0, 0, 400, 400}}, 0);
  auto second = post(rt, SetGeometry{{10, 0, 400, 400}}, 0);
  auto r = first.reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_done(*r));
  EXPECT_FALSE(second.reply());
  std::lock_guard lock(rt.point->mutex);
  EXPECT_EQ(std::get<SetGeometry>(rt.mailbox.geometry_slot->payload).rect.x, 10);
}

TEST(MotionMailbox, StaleGenerationAnsweredDoneAndNotStored) {
  OverlayMotionRuntime rt;
  post(rt, BeginGesture{});  // generation 1
  // The gesture has moved the runtime to generation 1, so a request stamped 0 is out of date. Its
  // caller gets Done rather than an error.
  auto stale = post(rt, SetGeometry{{0, 0, 400, 400}}, 0);
  auto r = stale.reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_done(*r));
  std::lock_guard lock(rt.point->mutex);
  EXPECT_FALSE(rt.mailbox.geometry_slot);
  EXPECT_EQ(rt.current_generation(), 1u);
}

TEST(MotionMailbox, HeightMerges) {
  struct Case {
    const char* name;
    SetHeight first, second;
    bool same_generation;
    SetHeight expected;
  };
  // Within one generation an exact height replaces a waiting grow, two grows keep the larger, and
  // a grow on top of an exact one stays exact with the larger height: exact 600 and grow 700 give
  // exact 700.
  const Case cases[] = {
      {"grow 500 then grow 450", {true, 500}, {true, 450}, true, {true, 500}},
      {"exact 600 then grow 700", {false, 600}, {true, 700}, true, {false, 700}},
      {"exact 600 then grow 500", {false, 600}, {true, 500}, true, {false, 600}},
      {"grow 600 then exact 500", {true, 600}, {false, 500}, true, {false, 500}},
      {"grow of another generation replaces", {false, 600}, {true, 500}, false, {true, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayMotionRuntime rt;
    auto a = post(rt, c.first, 0);
    // Moves the runtime from generation 0 to 1, so the second height meets one left from an older
    // generation and must replace it instead of merging.
    if (!c.same_generation) cancel_overlay_motion_generation(rt, false, 0);
    auto b = post(rt, c.second, rt.current_generation());
    // The first caller is answered whether its height was merged or replaced.
    ASSERT_TRUE(a.reply());
    std::lock_guard lock(rt.point->mutex);
    ASSERT_TRUE(rt.mailbox.height_slot);
    const auto& stored = std::get<SetHeight>(rt.mailbox.height_slot->payload);
    EXPECT_EQ(stored.height, c.expected.height);
    EXPECT_EQ(stored.grow_only, c.expected.grow_only);
  }
}

TEST(MotionMailbox, VisibilityQueueFullRefusesNinth) {
  OverlayMotionRuntime rt;
  std::vector<Posted> waiting;
  // No worker runs here, so nothing leaves the queue and the eighth pause fills it.
  for (int i = 0; i < 8; ++i) waiting.push_back(post(rt, Pause{}));
  const auto before = rt.current_generation();
  auto ninth = post_overlay_motion_request(rt, Restore{}, std::nullopt);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "overlay visibility queue is full");
  // A stale visibility request meets the full test first.
  auto stale = post_overlay_motion_request(rt, Pause{}, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "overlay visibility queue is full");
  // A refused request must not start a generation, or it would cancel motion without ever being
  // carried out.
  EXPECT_EQ(rt.current_generation(), before);
  std::lock_guard lock(rt.point->mutex);
  EXPECT_EQ(rt.mailbox.visibility_queue.size(), 8u);
}

TEST(MotionMailbox, NewMeetingResetDrainsSlotsAndQueuesBehind) {
  OverlayMotionRuntime rt;
  auto pause = post(rt, Pause{});
  auto motion = post(rt, WindowAction{false, "move-up"});
  // The window action has just started a new generation, so the current number is read again for
  // each of these posts. An older one would be answered Done as stale and the slot would stay
  // empty.
  auto geometry = post(rt, SetGeometry{{0, 0, 400, 400}}, rt.current_generation());
  auto height = post(rt, SetHeight{true, 500}, rt.current_generation());
  auto moved = post(rt, WindowMoved{}, rt.current_generation());
  auto reset = post(rt, NewMeetingReset{});
  for (auto* p : {&motion, &geometry, &height, &moved}) {
    auto r = p->reply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(is_done(*r));
  }
  // The reset empties the slots but leaves queued visibility requests alone, so the pause is still
  // waiting and will be served before the reset.
  EXPECT_FALSE(pause.reply());
  std::lock_guard lock(rt.point->mutex);
  ASSERT_EQ(rt.mailbox.visibility_queue.size(), 2u);
  EXPECT_EQ(rt.mailbox.visibility_queue[0].kind(), MotionKind::pause);
  EXPECT_EQ(rt.mailbox.visibility_queue[1].kind(), MotionKind::new_meeting_reset);
  EXPECT_FALSE(rt.mailbox.motion_slot || rt.mailbox.geometry_slot || rt.mailbox.height_slot || rt.mailbox.moved_slot);
}

TEST(MotionMailbox, StoppedAndPoisonedRefuse) {
  OverlayMotionRuntime stopped;
  stopped.mark_stopped();
  auto r = post_overlay_motion_request(stopped, WindowMoved{}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "overlay motion worker stopped");
  OverlayMotionRuntime poisoned;
  poisoned.mark_poisoned();
  auto p = post_overlay_motion_request(poisoned, WindowMoved{}, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "overlay motion mailbox poisoned");
  // Cancelling still goes ahead on a poisoned mailbox.
  cancel_overlay_motion_generation(poisoned, false, 0);
  // The generation goes from 0 to 1 although the same mailbox has just refused a post.
  EXPECT_EQ(poisoned.current_generation(), 1u);
}

TEST(MotionMailbox, CancelRules) {
  OverlayMotionRuntime rt;
  cancel_overlay_motion_generation(rt, false, 0);
  // The second argument is false, so the number passed is not compared: 0 is out of date by now
  // and the generation still goes from 1 to 2.
  cancel_overlay_motion_generation(rt, false, 0);
  EXPECT_EQ(rt.current_generation(), 2u) << "stop always moves on";
  cancel_overlay_motion_generation(rt, true, 1);
  EXPECT_EQ(rt.current_generation(), 2u) << "an older generation changes nothing";
  // With the second argument true the number has to match. 1 changed nothing while the runtime
  // stood at 2, whereas 2 moves it on to 3.
  cancel_overlay_motion_generation(rt, true, 2);
  EXPECT_EQ(rt.current_generation(), 3u);
}

TEST(MotionMailbox, NotShownShortCutAndUninitialised) {
  auto rt = std::make_shared<OverlayMotionRuntime>();
  bool shown = false;
  // Both values are fetched through callbacks, so a missing runtime and a hidden overlay are
  // judged at the time of the request.
  MotionAccess access{[&] { return rt; }, [&] { return shown; }};
  for (MotionPayload p : {MotionPayload{HeldDirection{}}, MotionPayload{WindowAction{false, "reset"}},
                          MotionPayload{BeginGesture{}}}) {
    // No worker is running to answer, so a Done reply here can only come from the short cut.
    auto reply = request_overlay_motion(access, p);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(is_done(*reply));
  }
  EXPECT_EQ(rt->current_generation(), 0u);
  // Other kinds go to the mailbox whatever the shown flag.
  auto moved = submit_overlay_motion_request(access, WindowMoved{});
  ASSERT_TRUE(moved);
  // The step from 0 to 1 shows that this request reached the mailbox, since the three above left
  // the number alone.
  EXPECT_EQ(rt->current_generation(), 1u);

  MotionAccess none{[] { return std::shared_ptr<OverlayMotionRuntime>(); }, [] { return true; }};
  auto r = request_overlay_motion(none, WindowMoved{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "overlay motion is not initialized");
}

TEST(MotionMailbox, DroppedRequestReportsDisconnected) {
  OverlayMotionRuntime rt;
  auto r = post_overlay_motion_request(rt, Pause{}, std::nullopt);
  ASSERT_TRUE(r);
  {
    std::lock_guard lock(rt.point->mutex);
    // Clearing the queue destroys the request together with its sending end. The waiting side then
    // sees a closed channel and reports an error instead of blocking for good.
    rt.mailbox.visibility_queue.clear();  // the runtime released its waiting requests
  }
  auto reply = await_overlay_motion_reply(std::move(*r));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "overlay motion worker disconnected");
}

}  // namespace
}  // namespace virel::overlay
