// The meeting point between everything that wants the overlay moved and the one worker thread
// that moves it: a mailbox with one latest-request slot per class (motion, geometry, height,
// window moved) and a short ordered queue of visibility requests, plus a 64-bit generation that
// names the current unit of motion work. A newer generation makes older work stale.
//
// Service for other subsystems (the shortcut worker, the meeting reveal, the window-event
// listener): post or submit a request, wait for its one reply, cancel a generation.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "overlay/motion_types.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace virel::overlay {

inline constexpr std::size_t kVisibilityQueueLimit = 8;

class OverlayMotionRuntime {
 public:
  struct Mailbox {
    std::optional<std::uint64_t> held_generation;
    std::optional<OverlayMotionRequest> motion_slot;
    std::optional<OverlayMotionRequest> geometry_slot;
    std::optional<OverlayMotionRequest> height_slot;
    std::optional<OverlayMotionRequest> moved_slot;
    std::deque<OverlayMotionRequest> visibility_queue;
    bool stopped = false;
    bool poisoned = false;
  };

  // The mailbox lock and the worker's wake condition (a clock-aware wait point).
  std::shared_ptr<runtime::WaitPoint> point = std::make_shared<runtime::WaitPoint>();
  Mailbox mailbox;  // guarded by point->mutex
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> reduced_motion{false};

  std::uint64_t current_generation() const { return generation.load(std::memory_order_acquire); }
  // Written under the mailbox lock, then the worker is woken.
  void set_reduced_motion(bool on);
  // Set once when the worker cannot start; every later post is refused.
  void mark_stopped();
  // The next post fails as if a holder of the lock had died (fault tests).
  void mark_poisoned();
};

// Posts a request. Errors: "overlay motion mailbox poisoned", "overlay motion worker stopped",
// "overlay visibility queue is full". A stale given generation answers Done at once.
Result<ReplyReceiver> post_overlay_motion_request(OverlayMotionRuntime& runtime, MotionPayload payload,
                                                  std::optional<std::uint64_t> generation = std::nullopt);

// Moves the generation on when `only_if_current` is false or `generation` is current.
void cancel_overlay_motion_generation(OverlayMotionRuntime& runtime, bool only_if_current, std::uint64_t generation);

// What a poster needs of the program: the registered runtime (none: not initialised) and the
// shortcut runtime's "overlay shown" flag.
struct MotionAccess {
  std::function<std::shared_ptr<OverlayMotionRuntime>()> runtime;
  std::function<bool()> overlay_shown;
};

// "overlay motion is not initialized" when there is no runtime.
Result<std::shared_ptr<OverlayMotionRuntime>> overlay_motion_runtime(const MotionAccess& access);

// The not-shown short cut (kinds 0-2 answer Done at once while the overlay is not shown), then
// the post.
Result<ReplyReceiver> submit_overlay_motion_request(const MotionAccess& access, MotionPayload payload,
                                                    std::optional<std::uint64_t> generation = std::nullopt);

// Blocks for the one reply; a channel closed without one gives "overlay motion worker disconnected".
Result<OverlayMotionReply> await_overlay_motion_reply(ReplyReceiver receiver);

// submit + await: the blocking form every caller on a plain thread or a command task uses.
Result<OverlayMotionReply> request_overlay_motion(const MotionAccess& access, MotionPayload payload,
                                                  std::optional<std::uint64_t> generation = std::nullopt);

// Ends whatever motion runs (no-op without a runtime).
void stop_overlay_motion(const MotionAccess& access);

}  // namespace virel::overlay
