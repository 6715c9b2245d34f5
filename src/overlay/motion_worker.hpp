// The overlay motion worker: the one place that decides where the overlay goes. It takes the
// requests of the motion runtime's mailbox, turns them into rects (discrete steps, held-key
// motion, eased 0.18 s animations, monitor changes, restores and resets), applies each change
// through one main-thread job, keeps the centre guide in step and ticks at 60 Hz only while
// something moves.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "overlay/geometry.hpp"
#include "overlay/motion_runtime.hpp"
#include "overlay/motion_types.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace virel::overlay {

// The keys held right now: modifiers (bit 0 Ctrl, 1 Alt, 2 Shift, 3 Win) and arrows (bit 0 Left,
// 1 Right, 2 Up, 3 Down).
struct KeyState {
  std::uint8_t modifiers = 0;
  std::uint8_t arrows = 0;
};

struct KeySnapshot {
  double move_dx = 0, move_dy = 0;
  double resize_dx = 0, resize_dy = 0;
  std::uint8_t modifiers = 0;
  std::uint8_t arrows = 0;
  bool any_active = false;
  bool operator==(const KeySnapshot&) const = default;
  bool same_vectors(const KeySnapshot& o) const {
    return move_dx == o.move_dx && move_dy == o.move_dy && resize_dx == o.resize_dx && resize_dy == o.resize_dy;
  }
};

// Reads `keys` against the chord list: a chord is active when the held modifiers equal its
// modifiers and one of its arrows is held; arrows count only when a chord names them.
KeySnapshot read_key_snapshot(const std::vector<HeldChord>& chords, KeyState keys);

// The held keys a moving held motion was computed from; the main-thread job cancels itself
// when the keys read at application differ.
struct KeyCheck {
  std::vector<HeldChord> chords;
  KeySnapshot snapshot;
};

// One geometry change for the main thread.
struct GeometryJob {
  std::shared_ptr<OverlayMotionRuntime> runtime;
  std::uint64_t generation = 0;
  MonitorInfo monitor;  // work area and scale of the target monitor
  Rect rect;
  bool force = false;
  bool update_min = false;
  std::optional<KeyCheck> key_check;
};

// The centre guide's show job.
struct GuideJob {
  std::shared_ptr<OverlayMotionRuntime> runtime;
  std::uint64_t generation = 0;
  double scale = 1;
  Rect bounds;
};

// What the worker needs of the program and the desktop. Every call is made on the worker thread;
// the implementation runs window work on the main thread and blocks for its answer.
class MotionEnvironment {
 public:
  virtual ~MotionEnvironment() = default;
  virtual runtime::Clock& clock() = 0;
  // The shortcut runtime's "overlay shown" flag (false when there is no such runtime).
  virtual bool overlay_shown() = 0;
  // The overlay is parked (AppState) or AppState is missing.
  virtual bool motion_blocked() = 0;
  virtual Result<OverlayLayout> read_layout() = 0;
  virtual GeometryOutcome apply_geometry(const GeometryJob& job) = 0;
  virtual KeyState read_keys() = 0;
  virtual Status ensure_guide() = 0;
  virtual Status show_guide(const GuideJob& job) = 0;
  virtual void hide_guide() = 0;  // posted, not awaited; failures are logged by the caller's side
};

inline constexpr double kStepMove = 24, kStepResize = 16;
inline constexpr double kSpeedMove = 640, kSpeedResize = 400;
inline constexpr double kAnimationSeconds = 0.18;
inline constexpr double kHoldDelaySeconds = 0.18;
inline constexpr double kFrameCapSeconds = 0.032;
inline constexpr double kGuideSeconds = 0.8;
inline constexpr std::chrono::nanoseconds kTickPeriod{16'666'667};

// e(t): the distance factor of a speed that rises linearly from 0 to full over 0.12 s.
double eased_hold_time(double t);

class MotionWorker {
 public:
  struct HeldMotion {
    std::vector<HeldChord> chords;
    runtime::SteadyTime started, last_step;
    KeySnapshot snapshot;
    bool moving = false;
    bool stepped = false;
    Rect precise, applied;
  };
  struct Animation {
    runtime::SteadyTime last_tick;
    Rect from, to;
    double elapsed = 0;
    double duration = kAnimationSeconds;
    bool height_animation = false;
  };
  // The worker's private state (read by tests).
  struct State {
    std::optional<Rect> last_observed;
    std::optional<Rect> pending_restore;
    std::optional<KeySnapshot> key_snapshot;
    std::uint64_t seen_generation = 0;
    bool gesture_active = false;
    bool paused = false;
    std::uint8_t held_chord_modifiers = 0;
    std::optional<std::pair<double, double>> native_min;
    std::optional<HeldMotion> hold;
    std::optional<MonitorInfo> remembered_monitor;
    std::optional<Animation> animation;
    std::optional<runtime::SteadyTime> guide_hide_at;
  };

  MotionWorker(std::shared_ptr<OverlayMotionRuntime> runtime, MotionEnvironment& env);

  // The thread body: creates the guide, then serves the mailbox until `stopped`.
  void run();

  // One request, as the loop handles it (the reply is sent on the request's channel too).
  OverlayMotionReply handle(OverlayMotionRequest& request);
  // One motion tick; a failure drops the animation and the held motion and is logged.
  Status tick();
  // Hides the guide when its time is up (the top of every pass).
  void expire_guide();
  bool active() const { return state_.animation || state_.hold || state_.guide_hide_at; }

  const State& state() const { return state_; }
  State& state_for_tests() { return state_; }

 private:
  bool free_to_move();
  void center_guide_tick();
  void hide_center_guide();
  void show_center_guide(double x, double width, const MonitorInfo& monitor);
  GeometryOutcome request_geometry(const Rect& rect, const MonitorInfo& monitor, bool force);
  Status move_overlay_to(const Rect& current, const Rect& target, const MonitorInfo& monitor, bool height_animation);
  Status motion_tick();
  double seconds(runtime::SteadyTime a, runtime::SteadyTime b) const;

  OverlayMotionReply on_held(const HeldDirection& held, const OverlayLayout& layout);
  OverlayMotionReply on_action(const WindowAction& action, const OverlayLayout& layout);
  OverlayMotionReply on_begin_gesture(const OverlayLayout& layout);
  OverlayMotionReply on_set_geometry(const SetGeometry& geometry, const OverlayMotionRequest& request,
                                     const OverlayLayout& layout);
  OverlayMotionReply on_moved(const OverlayLayout& layout);
  OverlayMotionReply on_set_height(const SetHeight& height);
  OverlayMotionReply on_pause();
  OverlayMotionReply on_restore(const Restore& restore, std::uint64_t generation);
  OverlayMotionReply on_new_meeting_reset();

  std::shared_ptr<OverlayMotionRuntime> runtime_;
  MotionEnvironment& env_;
  State state_;
};

// A discrete step (t = 1, 24/16 px × scale) or a continuous one (speeds per second × t) of the
// move and resize vectors from `base`. Diagonals move as fast as straight lines.
Rect motion_step(const Rect& base, double move_dx, double move_dy, double resize_dx, double resize_dy, double scale,
                 double speed_move, double speed_resize, double t);
Rect discrete_step(const Rect& base, OverlayDirection direction, bool accelerated, double scale);

// Whether the change from `before` to the new x/width brings the overlay's centre onto the
// monitor's centre line (within 6 × scale, crossing it, or landing within half a pixel).
bool guide_should_show(const Rect& before, double x, double width, const MonitorInfo& monitor);

}  // namespace virel::overlay
