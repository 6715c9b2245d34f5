/*
 * Carries motion requests from other threads to the worker through a mutex-guarded mailbox, and
 * lets a caller block for the single reply. After the shown check, a request gets its generation
 * and its place in a slot or the visibility queue under one lock, and then the worker is notified.
 * A request displaced from its slot is answered Done, so its caller is not left waiting. Raising
 * the generation is also how running motion is cancelled.
 */
#include "overlay/motion_runtime.hpp"

#include <algorithm>
#include <cmath>

namespace virel::overlay {

void OverlayMotionRuntime::set_reduced_motion(bool on) {
  {
    std::lock_guard lock(point->mutex);
    reduced_motion.store(on);
  }
  point->cv.notify_all();
}

void OverlayMotionRuntime::mark_stopped() {
  {
    // The flag is part of the worker's wait condition, so it changes under the mutex; otherwise
    // the worker could test it, miss the notify and then sleep.
    std::lock_guard lock(point->mutex);
    mailbox.stopped = true;
  }
  point->cv.notify_all();
}

void OverlayMotionRuntime::mark_poisoned() {
  std::lock_guard lock(point->mutex);
  mailbox.poisoned = true;
}

namespace {

bool is_visibility(MotionKind k) {
  return k == MotionKind::pause || k == MotionKind::restore || k == MotionKind::new_meeting_reset;
}

// Stores `request` in `slot`; a displaced request is answered Done.
void store(std::optional<OverlayMotionRequest>& slot, OverlayMotionRequest request) {
  if (slot) slot->answer(ReplyDone{});
  slot = std::move(request);
}

// A grow-only newcomer merges with a waiting height of the same generation; any other newcomer
// replaces it. With a fixed 300 waiting and a grow-only 200 arriving, a fixed 300 is stored, so
// the earlier exact request survives the merge.
void store_height(std::optional<OverlayMotionRequest>& slot, OverlayMotionRequest request) {
  auto& incoming = std::get<SetHeight>(request.payload);
  if (slot && incoming.grow_only && slot->generation == request.generation) {
    const auto& waiting = std::get<SetHeight>(slot->payload);
    double merged = std::max(waiting.height, incoming.height);
    // std::max returns its first argument when the comparison involves NaN, so a NaN already
    // waiting would win; a NaN newcomer loses without help.
    if (std::isnan(merged)) merged = incoming.height;
    // The newcomer is stored with the larger height and the waiting request's mode.
    incoming.height = merged;
    incoming.grow_only = waiting.grow_only;
  }
  store(slot, std::move(request));
}

}  // namespace

Result<ReplyReceiver> post_overlay_motion_request(OverlayMotionRuntime& rt, MotionPayload payload,
                                                  std::optional<std::uint64_t> generation) {
  auto [sender, receiver] = runtime::bounded_channel<OverlayMotionReply>(1);
  OverlayMotionRequest request{std::move(sender), std::move(payload), 0};
  const MotionKind kind = request.kind();
  {
    std::lock_guard lock(rt.point->mutex);
    auto& box = rt.mailbox;
    if (box.poisoned) return fail("overlay motion mailbox poisoned");
    if (box.stopped) return fail("overlay motion worker stopped");
    // The refusals come before the generation is touched, so a failed post leaves running motion
    // alone.
    if (is_visibility(kind) && box.visibility_queue.size() >= kVisibilityQueueLimit)
      return fail("overlay visibility queue is full");
    const std::uint64_t current = rt.generation.load();
    if (generation) {
      if (*generation != current) {
        request.answer(ReplyDone{});
        return std::move(receiver);
      }
      request.generation = *generation;
    } else if (kind == MotionKind::held_direction && box.held_generation && *box.held_generation == current) {
      // A repeated held direction joins the current generation, because a new one would make the
      // worker drop the hold it is continuing. From generation 7, a first press gets 8 and its
      // repeats stay at 8; a pause takes 9 and the next press gets 10.
      request.generation = current;
    } else {
      // A separate load and store suffice because writers hold the mutex; the release pairs with
      // the acquire in current_generation for readers that do not.
      rt.generation.store(current + 1, std::memory_order_release);
      request.generation = current + 1;
    }
    if (kind == MotionKind::held_direction) box.held_generation = request.generation;
    if (kind == MotionKind::new_meeting_reset) {
      for (auto* slot : {&box.motion_slot, &box.geometry_slot, &box.height_slot, &box.moved_slot}) {
        if (*slot) (*slot)->answer(ReplyDone{});
        slot->reset();
      }
    }
    switch (kind) {
      case MotionKind::pause:
      case MotionKind::restore:
      case MotionKind::new_meeting_reset: box.visibility_queue.push_back(std::move(request)); break;
      case MotionKind::held_direction:
      case MotionKind::window_action:
      case MotionKind::begin_gesture: store(box.motion_slot, std::move(request)); break;
      case MotionKind::set_geometry: store(box.geometry_slot, std::move(request)); break;
      case MotionKind::window_moved: store(box.moved_slot, std::move(request)); break;
      case MotionKind::set_height: store_height(box.height_slot, std::move(request)); break;
    }
  }
  rt.point->cv.notify_all();
  return std::move(receiver);
}

void cancel_overlay_motion_generation(OverlayMotionRuntime& rt, bool only_if_current, std::uint64_t generation) {
  {
    std::lock_guard lock(rt.point->mutex);
    const std::uint64_t current = rt.generation.load();
    // Comparing and raising under one lock keeps a late cancel from ending a newer unit of work.
    if (only_if_current && generation != current) return;
    rt.generation.store(current + 1, std::memory_order_release);
  }
  rt.point->cv.notify_all();
}

Result<std::shared_ptr<OverlayMotionRuntime>> overlay_motion_runtime(const MotionAccess& access) {
  auto rt = access.runtime ? access.runtime() : nullptr;
  if (!rt) return fail("overlay motion is not initialized");
  return rt;
}

Result<ReplyReceiver> submit_overlay_motion_request(const MotionAccess& access, MotionPayload payload,
                                                    std::optional<std::uint64_t> generation) {
  const MotionKind kind = kind_of(payload);
  if (kind == MotionKind::held_direction || kind == MotionKind::window_action || kind == MotionKind::begin_gesture) {
    // An absent callback counts as not shown. This test precedes the runtime lookup, so these
    // kinds get Done even when no runtime exists.
    if (!access.overlay_shown || !access.overlay_shown()) {
      auto [sender, receiver] = runtime::bounded_channel<OverlayMotionReply>(1);
      (void)sender.try_send(ReplyDone{});
      return std::move(receiver);
    }
  }
  auto rt = overlay_motion_runtime(access);
  if (!rt) return fail(rt.error());
  return post_overlay_motion_request(**rt, std::move(payload), generation);
}

Result<OverlayMotionReply> await_overlay_motion_reply(ReplyReceiver receiver) {
  auto reply = receiver.recv();
  if (!reply) return fail("overlay motion worker disconnected");
  return std::move(*reply);
}

Result<OverlayMotionReply> request_overlay_motion(const MotionAccess& access, MotionPayload payload,
                                                  std::optional<std::uint64_t> generation) {
  auto receiver = submit_overlay_motion_request(access, std::move(payload), generation);
  if (!receiver) return fail(receiver.error());
  return await_overlay_motion_reply(std::move(*receiver));
}

void stop_overlay_motion(const MotionAccess& access) {
  auto rt = access.runtime ? access.runtime() : nullptr;
  if (rt) cancel_overlay_motion_generation(*rt, false, 0);
}

}  // namespace virel::overlay
