/*
 * Moves and resizes the overlay window from a single loop that alternates between answering
 * mailbox requests and advancing motion by one tick. Handlers either apply a rect at once or leave
 * an animation or a key hold in state_, which later ticks carry forward. Both paths end in
 * request_geometry, which records the rect read back and may show the centre guide. Each request
 * and tick first compares the shared generation with the one last seen and drops motion that
 * belongs to an older one. State_ is used without a lock, so the handlers and ticks belong on the
 * thread that runs the loop.
 */
#include "overlay/motion_worker.hpp"

#include <algorithm>
#include <cmath>

#include "overlay/log_util.hpp"

namespace virel::overlay {

namespace {

using namespace std::chrono;

constexpr std::uint8_t kLeft = 1, kRight = 2, kUp = 4, kDown = 8;

// Bounds and the primary flag are left out: a running animation depends on the work area and scale
// alone.
bool same_place(const MonitorInfo& a, const MonitorInfo& b) {
  return a.name == b.name && a.work_area == b.work_area && a.scale == b.scale;
}

void warn(const char* message, const std::string& error) {
  log_fields(log::Level::warn, kMotionLogTarget, message, {{"error", error}});
}

OverlayMotionReply failed(std::string text) { return ReplyFailed{std::move(text)}; }

}  // namespace

// Sums the vectors of the chords that are down. Modifiers must match exactly, so a Ctrl+Left chord
// is inactive while Ctrl+Shift+Left is held, but one of a chord's arrows is enough. Left and Right
// together add up to zero movement and still leave any_active set, which keeps the hold alive.
KeySnapshot read_key_snapshot(const std::vector<HeldChord>& chords, KeyState keys) {
  KeySnapshot s;
  std::uint8_t named = 0;
  for (const auto& c : chords) named |= c.arrows;
  const std::uint8_t arrows = keys.arrows & named;
  s.modifiers = keys.modifiers & 0x0f;
  for (const auto& c : chords) {
    if (s.modifiers != (c.modifiers & 0x0f) || (arrows & c.arrows) == 0) continue;
    const double factor = c.accelerated ? 3 : 1;
    if (c.mode & 1) {
      s.resize_dx += c.dx * factor;
      s.resize_dy += c.dy * factor;
    } else {
      s.move_dx += c.dx * factor;
      s.move_dy += c.dy * factor;
    }
    s.arrows |= arrows & c.arrows;
    s.any_active = true;
  }
  return s;
}

// Turns time held into time travelled, with speed rising evenly to full over the first 0.12 s.
// Both branches give 0.06 at t = 0.12 and have slope 1 there, so neither position nor speed jumps.
double eased_hold_time(double t) { return t < 0.12 ? t * t / 0.24 : t - 0.06; }

namespace {
// (dx, dy) as a direction of unit length times its larger component.
std::pair<double, double> normalised(double dx, double dy) {
  // Without this test a zero vector would be divided by its zero length and give NaN.
  if (dx == 0 && dy == 0) return {0, 0};
  const double h = std::hypot(dx, dy);
  const double m = std::max(std::fabs(dx), std::fabs(dy));
  // Diagonals go no faster than straight moves: (1, 1) becomes about (0.71, 0.71). The larger
  // component keeps the accelerated factor, so (3, 3) becomes about (2.12, 2.12), of length 3.
  return {dx / h * m, dy / h * m};
}
}  // namespace

Rect motion_step(const Rect& base, double move_dx, double move_dy, double resize_dx, double resize_dy, double scale,
                 double speed_move, double speed_resize, double t) {
  auto [mx, my] = normalised(move_dx, move_dy);
  auto [rx, ry] = normalised(resize_dx, resize_dy);
  Rect r = base;
  r.x += mx * speed_move * scale * t;
  r.y += my * speed_move * scale * t;
  // Resizing changes only width and height, so the top left corner stays where it is.
  r.width += rx * speed_resize * scale * t;
  r.height += ry * speed_resize * scale * t;
  return r;
}

// Uses motion_step with t = 1, so the step sizes act as distances instead of speeds. An
// accelerated step to the right has the vector (3, 0) and covers 3 * kStepMove * scale physical
// pixels.
Rect discrete_step(const Rect& base, OverlayDirection d, bool accelerated, double scale) {
  const double f = accelerated ? 3 : 1;
  if (d.mode == MotionMode::move) return motion_step(base, d.dx * f, d.dy * f, 0, 0, scale, kStepMove, kStepResize, 1);
  return motion_step(base, 0, 0, d.dx * f, d.dy * f, scale, kStepMove, kStepResize, 1);
}

// Compares the window's centre with the monitor's before and after a move. At scale 1 the band is
// 6 pixels: going from -40 to 5, or from -40 to 40, shows the guide. A window already inside the
// band shows it only on reaching the centre, so 4 to 0.3 does and 4 to 2 does not.
bool guide_should_show(const Rect& before_rect, double x, double width, const MonitorInfo& m) {
  const double centre = m.bounds.x + m.bounds.width / 2;
  const double before = before_rect.x + before_rect.width / 2 - centre;
  const double after = x + width / 2 - centre;
  const double band = 6 * m.scale;
  const bool crossed = (before < 0 && after > 0) || (before > 0 && after < 0);
  if (std::fabs(before) > band && (std::fabs(after) <= band || crossed)) return true;
  return std::fabs(before) > 0.5 && std::fabs(after) <= 0.5;
}

MotionWorker::MotionWorker(std::shared_ptr<OverlayMotionRuntime> runtime, MotionEnvironment& env)
    : runtime_(std::move(runtime)), env_(env) {}

double MotionWorker::seconds(runtime::SteadyTime a, runtime::SteadyTime b) const {
  return duration<double>(b - a).count();
}

bool MotionWorker::free_to_move() { return !state_.paused && env_.overlay_shown() && !env_.motion_blocked(); }

void MotionWorker::hide_center_guide() {
  state_.guide_hide_at.reset();
  env_.hide_guide();
}

// Must run before a generation is compared with seen_generation, which it brings up to date. A
// change ends the gesture, hold and animation, while paused, pending_restore and
// remembered_monitor survive because a later restore needs them.
void MotionWorker::center_guide_tick() {
  const std::uint64_t current = runtime_->current_generation();
  if (current == state_.seen_generation) return;
  state_.seen_generation = current;
  state_.gesture_active = false;
  state_.key_snapshot.reset();
  state_.animation.reset();
  state_.hold.reset();
  hide_center_guide();
}

void MotionWorker::expire_guide() {
  if (state_.guide_hide_at && env_.clock().now_steady() >= *state_.guide_hide_at) hide_center_guide();
}

void MotionWorker::show_center_guide(double x, double width, const MonitorInfo& monitor) {
  // With no earlier rect there is nothing to compare, so the first placement shows no guide.
  if (!state_.last_observed) return;
  if (!guide_should_show(*state_.last_observed, x, width, monitor)) return;
  auto shown = env_.show_guide(GuideJob{runtime_, state_.seen_generation, monitor.scale, monitor.bounds});
  if (!shown) {
    warn("center guide unavailable", shown.error());
    return;
  }
  state_.guide_hide_at = env_.clock().now_steady() + duration_cast<nanoseconds>(duration<double>(kGuideSeconds));
}

GeometryOutcome MotionWorker::request_geometry(const Rect& rect, const MonitorInfo& monitor, bool force) {
  GeometryJob job;
  if (state_.hold && state_.hold->moving) {
    // A moving hold whose keys are all up must not push the window further.
    if (!state_.hold->snapshot.any_active) return GeometryCancelled{};
    job.key_check = KeyCheck{state_.hold->chords, state_.hold->snapshot};
  }
  const std::pair<double, double> min{min_width_on(monitor), min_height_on(monitor)};
  job.runtime = runtime_;
  job.generation = state_.seen_generation;
  job.monitor = monitor;
  job.rect = rect;
  job.force = force;
  // The minimum size depends on the monitor, so it is sent again after a change of monitor or
  // scale. It is recorded only once the geometry was applied, so a failed attempt sends it again.
  job.update_min = !state_.native_min || *state_.native_min != min;
  auto outcome = env_.apply_geometry(job);
  if (auto* applied = std::get_if<GeometryApplied>(&outcome)) {
    // The guide test reads last_observed as the position before the move, so it has to come before
    // the assignment below.
    if (!force) show_center_guide(applied->rect.x, applied->rect.width, monitor);
    state_.native_min = min;
    state_.last_observed = applied->rect;
    state_.remembered_monitor = monitor;
  }
  return outcome;
}

Status MotionWorker::move_overlay_to(const Rect& current, const Rect& target_in, const MonitorInfo& monitor,
                                     bool height_animation) {
  const Rect target = fit_rect_to_work_area(target_in, monitor);
  // A repeated height request with the same target lets the running animation finish instead of
  // restarting it from zero.
  if (height_animation && state_.animation && state_.animation->height_animation && state_.animation->to == target)
    return {};
  // Reduced motion takes the whole distance in one call. An unchanged rect is still applied, which
  // also brings the minimum size up to date.
  if (runtime_->reduced_motion.load() || current == target) {
    auto outcome = request_geometry(target, monitor, false);
    if (auto* f = std::get_if<GeometryFailed>(&outcome)) return fail(f->text);
    state_.animation.reset();
    return {};
  }
  Rect from = current;
  const std::pair<double, double> min{min_width_on(monitor), min_height_on(monitor)};
  if (!state_.native_min || *state_.native_min != min) {
    // The new minimum is set at the current rect before the animation starts. The animation then
    // begins from the rect read back, which can differ from the one asked for.
    auto outcome = request_geometry(current, monitor, false);
    if (auto* f = std::get_if<GeometryFailed>(&outcome)) return fail(f->text);
    if (auto* a = std::get_if<GeometryApplied>(&outcome)) from = a->rect;
  }
  state_.animation = Animation{env_.clock().now_steady(), from, target, 0, kAnimationSeconds, height_animation};
  state_.remembered_monitor = monitor;
  return {};
}

Status MotionWorker::tick() {
  auto status = motion_tick();
  if (!status) {
    warn("overlay motion stopped", status.error());
    // Dropping the motion keeps a lasting error from being hit and logged again on each following
    // tick.
    state_.animation.reset();
    state_.hold.reset();
  }
  return status;
}

Status MotionWorker::motion_tick() {
  center_guide_tick();
  if (!free_to_move()) {
    hide_center_guide();
    state_.animation.reset();
    state_.hold.reset();
    state_.key_snapshot.reset();
    return {};
  }
  const auto now = env_.clock().now_steady();
  if (state_.hold) {
    auto& hold = *state_.hold;
    const KeySnapshot snap = read_key_snapshot(hold.chords, env_.read_keys());
    if (snap.any_active) state_.key_snapshot = snap;
    else state_.key_snapshot.reset();
    // New directions make the saved fractional position obsolete, so the next step starts from the
    // window's real rect.
    if (!snap.same_vectors(hold.snapshot)) hold.stepped = false;
    hold.snapshot = snap;
    if (!snap.any_active) {
      // Before the hold starts moving, the animation is the first discrete step, and a quick tap
      // must let it finish.
      if (hold.moving) state_.animation.reset();
      state_.hold.reset();
    } else {
      const double a = seconds(hold.started, now);
      // Time before the delay does not count as travel, so the first moving tick measures from the
      // end of the delay.
      const double b = hold.moving ? std::max(seconds(hold.started, hold.last_step), kHoldDelaySeconds) : kHoldDelaySeconds;
      if (a >= kHoldDelaySeconds) {
        hold.moving = true;
        hold.last_step = now;
        state_.animation.reset();
        auto layout = env_.read_layout();
        if (!layout) return fail(layout.error());
        const MonitorInfo& monitor = layout->monitor();
        // Applied rects are rounded, so slow motion would lose its fractions if each step began
        // from the window. A step to 100.4 may read back as 100; starting again from 100.4 lets
        // the fractions add up. If something else moved the window, the rect no longer equals the
        // applied one and the real position is used.
        const Rect base = hold.stepped && layout->rect == hold.applied ? hold.precise : layout->rect;
        // After a stall only the last kFrameCapSeconds count, so the window does not leap to catch
        // up.
        const double previous = std::max(b, a - kFrameCapSeconds);
        const double t1 = std::max(a - kHoldDelaySeconds, 0.0);
        const double t0 = std::max(previous - kHoldDelaySeconds, 0.0);
        // The difference of two eased times is the travel for this tick. With t0 = 0.06 and t1 =
        // 0.12 it is 0.06 - 0.015 = 0.045 s at full speed, before the cap.
        const double t = std::clamp(eased_hold_time(t1) - eased_hold_time(t0), 0.0, kFrameCapSeconds);
        const Rect target = clamp_overlay_rect(motion_step(base, snap.move_dx, snap.move_dy, snap.resize_dx,
                                                           snap.resize_dy, monitor.scale, kSpeedMove, kSpeedResize, t),
                                               monitor);
        // A pure resize is not snapped, since that would shift the window sideways.
        const Rect snapped = (snap.move_dx != 0 || snap.move_dy != 0) ? centre_snap(target, monitor) : target;
        auto outcome = request_geometry(snapped, monitor, false);
        if (auto* f = std::get_if<GeometryFailed>(&outcome)) return fail(f->text);
        if (auto* applied = std::get_if<GeometryApplied>(&outcome); applied && state_.hold) {
          state_.hold->stepped = true;
          // The position before snapping is kept, so small steps add up and can carry the window
          // away from the centre line.
          state_.hold->precise = target;
          state_.hold->applied = applied->rect;
        }
        // A moving hold replaces the animation. While the delay still runs, control falls through
        // so the first step's animation can play.
        return {};
      }
    }
  }
  if (state_.animation) {
    auto& anim = *state_.animation;
    // A late tick adds at most one frame cap, so a stall delays the animation instead of skipping
    // through it.
    anim.elapsed += std::min(seconds(anim.last_tick, now), kFrameCapSeconds);
    anim.last_tick = now;
    const bool reduced = runtime_->reduced_motion.load();
    // Turning on reduced motion during an animation makes the next tick jump to the end.
    const double u = reduced ? 1.0 : std::clamp(anim.elapsed / anim.duration, 0.0, 1.0);
    // Eases in and out: u = 0.25 gives 0.156, 0.5 gives 0.5, and u = 1 gives exactly 1, so the
    // last frame lands on the target.
    const double f = u * u * (3 - 2 * u);
    const Rect rect{anim.from.x + (anim.to.x - anim.from.x) * f, anim.from.y + (anim.to.y - anim.from.y) * f,
                    anim.from.width + (anim.to.width - anim.from.width) * f,
                    anim.from.height + (anim.to.height - anim.from.height) * f};
    const bool finished = anim.elapsed >= anim.duration || reduced;
    if (!state_.remembered_monitor) {
      if (finished) state_.animation.reset();
      return {};
    }
    auto layout = env_.read_layout();
    if (!layout) return fail(layout.error());
    // Monitors are matched by name because their indices may shift; if the name is gone, the
    // window's present monitor is used.
    const auto found = find_monitor(layout->monitors, state_.remembered_monitor->name);
    const MonitorInfo monitor = layout->monitors[found.value_or(layout->index)];
    GeometryOutcome outcome;
    if (same_place(monitor, *state_.remembered_monitor)) {
      outcome = request_geometry(rect, monitor, false);
    } else {
      // The target was computed for the old work area or scale. The animation ends and the window
      // is applied where it now stands.
      state_.animation.reset();
      outcome = request_geometry(layout->rect, monitor, false);
    }
    if (auto* fl = std::get_if<GeometryFailed>(&outcome)) return fail(fl->text);
    // Cleared only after the last frame was applied; request_geometry may be followed by further
    // ticks until then.
    if (state_.animation && finished) state_.animation.reset();
  }
  return {};
}

OverlayMotionReply MotionWorker::handle(OverlayMotionRequest& request) {
  center_guide_tick();
  const bool current = request.generation == state_.seen_generation;
  // Taken before the handler runs, so motion that the handler itself starts does not count.
  const bool was_moving = state_.hold || state_.animation;
  OverlayMotionReply reply = ReplyDone{};
  const MotionKind kind = request.kind();
  switch (kind) {
    case MotionKind::held_direction:
    case MotionKind::window_action:
    case MotionKind::begin_gesture:
    case MotionKind::set_geometry:
    case MotionKind::window_moved: {
      // Stale work and work that may not move the window now keep the default reply, Done, and are
      // not errors.
      if (!current || !free_to_move()) break;
      auto layout = env_.read_layout();
      if (!layout) {
        reply = failed(layout.error());
        break;
      }
      if (kind == MotionKind::held_direction) reply = on_held(std::get<HeldDirection>(request.payload), *layout);
      else if (kind == MotionKind::window_action) reply = on_action(std::get<WindowAction>(request.payload), *layout);
      else if (kind == MotionKind::begin_gesture) reply = on_begin_gesture(*layout);
      else if (kind == MotionKind::set_geometry)
        reply = on_set_geometry(std::get<SetGeometry>(request.payload), request, *layout);
      else reply = on_moved(*layout);
      break;
    }
    case MotionKind::set_height:
      if (current) reply = on_set_height(std::get<SetHeight>(request.payload));
      break;
    // Pause has no generation check, so it takes effect even if a newer request has raised the
    // number since.
    case MotionKind::pause: reply = on_pause(); break;
    case MotionKind::restore:
      reply = current ? on_restore(std::get<Restore>(request.payload), request.generation)
                      : failed("overlay visibility operation cancelled");
      break;
    case MotionKind::new_meeting_reset:
      reply = current ? on_new_meeting_reset() : failed("overlay visibility operation cancelled");
      break;
  }
  // The loop handles either a request or a tick in one pass. Without this extra tick, a stream of
  // window-moved or height requests would hold up the motion in progress.
  if ((kind == MotionKind::window_moved || kind == MotionKind::set_height) && was_moving) (void)tick();
  if (auto* f = as_failed(reply)) warn("overlay geometry request failed", f->text);
  request.answer(reply);
  return reply;
}

OverlayMotionReply MotionWorker::on_held(const HeldDirection& held, const OverlayLayout& layout) {
  const KeySnapshot snap = read_key_snapshot(held.chords, env_.read_keys());
  const HeldChord* matched = nullptr;
  for (const auto& c : held.chords)
    if ((c.mode & 1) == static_cast<std::uint8_t>(held.direction.mode) && c.dx == held.direction.dx &&
        c.dy == held.direction.dy && (c.accelerated != 0) == held.accelerated) {
      matched = &c;
      break;
    }
  bool new_press = true;
  if (state_.paused) new_press = false;
  state_.gesture_active = false;
  if (!state_.paused) {
    if (!state_.key_snapshot || !matched) {
      new_press = true;
      if (matched) state_.held_chord_modifiers = matched->modifiers;
    } else {
      const std::uint8_t common = snap.arrows & state_.key_snapshot->arrows;
      // An arrow outside this chord has been down since the last snapshot, so the press joins a
      // movement already under way. With Right held and Up added, no discrete step is taken and
      // the tick below picks up both directions.
      if (common & ~matched->arrows) new_press = false;
      else if (common == 0) new_press = true;
      else new_press = state_.held_chord_modifiers == matched->modifiers;
      // Remembered so that a change of modifiers with the same arrow still down can be told from a
      // repeated press; only the latter takes another step.
      state_.held_chord_modifiers = matched->modifiers;
    }
  }
  if (snap.any_active) state_.key_snapshot = snap;
  else state_.key_snapshot.reset();
  if (!new_press) {
    auto ticked = tick();
    return ticked ? OverlayMotionReply{ReplyDone{}} : failed(ticked.error());
  }
  const MonitorInfo& monitor = layout.monitor();
  // Quick presses add up from where the animation is heading. With a 40-pixel step, a second press
  // during a move from 100 to 140 aims at 180, not at a point counted from the position halfway.
  // The target of a height animation is not used.
  const Rect base = state_.animation && !state_.animation->height_animation ? state_.animation->to : layout.rect;
  Rect target = fit_rect_to_work_area(discrete_step(base, held.direction, held.accelerated, monitor.scale), monitor);
  if (held.direction.mode == MotionMode::move) target = centre_snap(target, monitor);
  // The old hold goes first, because request_geometry would otherwise check or cancel the new step
  // by the old keys.
  state_.hold.reset();
  if (auto moved = move_overlay_to(layout.rect, target, monitor, false); !moved) return failed(moved.error());
  // If the keys are already up again, the press was a tap and only the discrete step remains.
  if (snap.any_active) {
    const auto now = env_.clock().now_steady();
    state_.hold = HeldMotion{held.chords, now, now, snap, false, false, {}, {}};
  }
  return ReplyDone{};
}

OverlayMotionReply MotionWorker::on_action(const WindowAction& action, const OverlayLayout& layout) {
  const MonitorInfo& monitor = layout.monitor();
  if (action.action == "reset") {
    auto moved = move_overlay_to(layout.rect, reset_placement(monitor), monitor, false);
    return moved ? OverlayMotionReply{ReplyDone{}} : failed(moved.error());
  }
  if (action.action.starts_with("monitor-")) {
    // Only the exact text "monitor-next" passes true; any other action with this prefix passes
    // false. The change is applied at once, without animation.
    const auto placement = monitor_change_placement(layout, action.action == "monitor-next");
    auto outcome = request_geometry(placement.rect, layout.monitors[placement.index], false);
    if (auto* f = std::get_if<GeometryFailed>(&outcome)) return failed(f->text);
    return ReplyDone{};
  }
  auto direction = parse_overlay_direction(action.action);
  if (!direction) return failed("unknown overlay direction");
  Rect target = fit_rect_to_work_area(discrete_step(layout.rect, *direction, action.accelerated, monitor.scale), monitor);
  if (direction->mode == MotionMode::move) target = centre_snap(target, monitor);
  auto moved = move_overlay_to(layout.rect, target, monitor, false);
  return moved ? OverlayMotionReply{ReplyDone{}} : failed(moved.error());
}

OverlayMotionReply MotionWorker::on_begin_gesture(const OverlayLayout& layout) {
  const MonitorInfo& monitor = layout.monitor();
  // Applies the rect the window already has, which yields the read-back rect for the bounds and
  // settles the minimum size before dragging starts.
  auto outcome = request_geometry(layout.rect, monitor, false);
  if (auto* f = std::get_if<GeometryFailed>(&outcome)) return failed(f->text);
  if (std::holds_alternative<GeometryCancelled>(outcome)) return failed("overlay pointer gesture cancelled");
  state_.gesture_active = true;
  // The caller needs this generation for its set_geometry posts. A post without one raises the
  // generation, which ends the gesture before the rect is handled.
  return ReplyGesture{pointer_bounds(monitor, std::get<GeometryApplied>(outcome).rect, state_.seen_generation)};
}

OverlayMotionReply MotionWorker::on_set_geometry(const SetGeometry& geometry, const OverlayMotionRequest&,
                                                 const OverlayLayout& layout) {
  // A rect that arrives after its gesture ended is answered Done and ignored.
  if (!state_.gesture_active) return ReplyDone{};
  auto outcome = request_geometry(geometry.rect, layout.monitor(), false);
  if (auto* f = std::get_if<GeometryFailed>(&outcome)) return failed(f->text);
  return ReplyDone{};
}

OverlayMotionReply MotionWorker::on_moved(const OverlayLayout& layout) {
  // The window has already moved, so this only compares and records; the guide needs the old
  // last_observed and comes first.
  show_center_guide(layout.rect.x, layout.rect.width, layout.monitor());
  state_.last_observed = layout.rect;
  return ReplyDone{};
}

OverlayMotionReply MotionWorker::on_set_height(const SetHeight& request) {
  const bool deferred = state_.paused || env_.motion_blocked();
  // A move or gesture in progress takes precedence: the height is dropped and still answered Done.
  if (!deferred &&
      (state_.gesture_active || state_.hold || (state_.animation && !state_.animation->height_animation)))
    return ReplyDone{};
  auto layout = env_.read_layout();
  if (!layout) return failed(layout.error());
  const MonitorInfo monitor = deferred && state_.remembered_monitor ? *state_.remembered_monitor : layout->monitor();
  // While deferred, the height builds on the rect that a restore would use, so several requests
  // during a pause accumulate.
  const Rect base = deferred ? state_.pending_restore.value_or(state_.last_observed.value_or(layout->rect)) : layout->rect;
  double height = request.height;
  // Growth is measured against where a height animation is heading, converted to logical pixels.
  // With a target of 600 at scale 1.5, which is 400 logical, a request for 350 stays at 400.
  if (request.grow_only && state_.animation && state_.animation->height_animation)
    height = std::max(height, state_.animation->to.height / monitor.scale);
  double physical = height * monitor.scale;
  if (request.grow_only) physical = std::max(physical, base.height);
  const Rect rect = fit_rect_to_work_area({base.x, base.y, base.width, physical}, monitor);
  if (deferred) {
    state_.pending_restore = rect;
    return ReplyDone{};
  }
  auto moved = move_overlay_to(layout->rect, rect, monitor, true);
  return moved ? OverlayMotionReply{ReplyDone{}} : failed(moved.error());
}

OverlayMotionReply MotionWorker::on_pause() {
  auto layout = env_.read_layout();
  if (!layout) return failed(layout.error());
  // A repeated pause must not overwrite the rect and monitor saved by the first one.
  if (state_.paused || env_.motion_blocked()) {
    state_.paused = true;
    return ReplyDone{};
  }
  state_.gesture_active = false;
  state_.paused = true;
  state_.key_snapshot.reset();
  // These two values are what on_restore falls back on, so they are saved while the layout is
  // still the one from before the pause.
  state_.last_observed = layout->rect;
  state_.pending_restore.reset();
  state_.remembered_monitor = layout->monitor();
  return ReplyDone{};
}

OverlayMotionReply MotionWorker::on_restore(const Restore& restore, std::uint64_t generation) {
  std::optional<OverlayMotionRequest> height;
  {
    std::lock_guard lock(runtime_->point->mutex);
    // Taking the waiting height here folds it into the restored rect, so the window is placed
    // once. A moved-from optional still holds a value, hence the reset.
    height = std::move(runtime_->mailbox.height_slot);
    runtime_->mailbox.height_slot.reset();
  }
  auto layout = env_.read_layout();
  if (!layout) {
    // The height the front end asked for must not be lost with the failed restore: it goes
    // back to its slot, so its caller gets the outcome of really applying it later instead of
    // a dropped channel. A newer height that arrived meanwhile supersedes it.
    if (height) {
      std::lock_guard lock(runtime_->point->mutex);
      auto& slot = runtime_->mailbox.height_slot;
      if (slot)
        height->answer(ReplyDone{});
      else
        slot = std::move(height);
    }
    return failed(layout.error());
  }
  const bool from_pause = state_.paused || env_.motion_blocked();
  Rect base = layout->rect;
  if (from_pause)
    base = state_.pending_restore.value_or(state_.last_observed.value_or(
        Rect{double(restore.x), double(restore.y), layout->rect.width, layout->rect.height}));
  if (height) {
    // Posting the restore normally raises the generation by one, so a height posted just before it
    // is one behind: 11 for a restore of 12. Older heights are answered without being used. The
    // test for 0 avoids unsigned wraparound.
    const std::uint64_t before = generation > 0 ? generation - 1 : 0;
    if (height->generation == generation || height->generation == before) {
      const auto& h = std::get<SetHeight>(height->payload);
      const MonitorInfo reference = from_pause && state_.remembered_monitor
                                        ? *state_.remembered_monitor
                                        : layout->monitors[best_overlap_monitor(layout->monitors, base)];
      double physical = h.height * reference.scale;
      if (h.grow_only) physical = std::max(physical, base.height);
      base = fit_rect_to_work_area({base.x, base.y, base.width, physical}, reference);
    }
    height->answer(ReplyDone{});
  }
  // Stored before the attempt, so if applying fails during a pause, the next restore still
  // includes the height.
  state_.pending_restore = base;
  const auto placement = restore_placement(layout->monitors, base, from_pause, state_.remembered_monitor);
  auto outcome = request_geometry(placement.rect, layout->monitors[placement.index], true);
  if (auto* f = std::get_if<GeometryFailed>(&outcome)) return failed(f->text);
  if (std::holds_alternative<GeometryCancelled>(outcome)) return failed("overlay restore cancelled");
  state_.pending_restore.reset();
  // Cleared only on success; a failed or cancelled restore leaves the overlay paused.
  state_.paused = false;
  return ReplyDone{};
}

OverlayMotionReply MotionWorker::on_new_meeting_reset() {
  state_.animation.reset();
  state_.hold.reset();
  auto layout = env_.read_layout();
  if (!layout) return failed(layout.error());
  std::size_t index = layout->index;
  bool any_primary = false;
  for (std::size_t i = 0; i < layout->monitors.size(); ++i)
    if (layout->monitors[i].primary) {
      index = i;
      any_primary = true;
      break;
    }
  // The primary monitor comes first, then the remembered one if it is still connected, then the
  // window's present monitor.
  if (!any_primary && state_.remembered_monitor)
    if (auto found = find_monitor(layout->monitors, state_.remembered_monitor->name)) index = *found;
  // The old placement is forgotten before the new one is applied, so even a failed reset does not
  // bring it back later.
  state_.last_observed.reset();
  state_.pending_restore.reset();
  state_.key_snapshot.reset();
  state_.gesture_active = false;
  state_.paused = false;
  state_.held_chord_modifiers = 0;
  const MonitorInfo& monitor = layout->monitors[index];
  auto outcome = request_geometry(new_meeting_placement(monitor), monitor, true);
  if (auto* f = std::get_if<GeometryFailed>(&outcome)) return failed(f->text);
  if (std::holds_alternative<GeometryCancelled>(outcome)) return failed("overlay new meeting reset cancelled");
  return ReplyDone{};
}

void MotionWorker::run() {
  // The guide is optional: a failure is logged and the loop runs on without it.
  if (auto guide = env_.ensure_guide(); !guide) warn("center guide initialization failed", guide.error());
  auto& clock = env_.clock();
  auto deadline = clock.now_steady();
  auto& box = runtime_->mailbox;
  for (;;) {
    center_guide_tick();
    expire_guide();
    const bool is_active = active();
    std::optional<OverlayMotionRequest> taken;
    bool run_tick = false;
    {
      std::unique_lock lock(runtime_->point->mutex);
      for (;;) {
        if (box.stopped) return;
        // Visibility requests skip the tick deadline and go before the slots, in the order posted.
        if (!box.visibility_queue.empty()) {
          taken = std::move(box.visibility_queue.front());
          box.visibility_queue.pop_front();
          break;
        }
        // A cancel may come without a request, so the change alone triggers a tick that drops the
        // old motion.
        if (runtime_->generation.load() != state_.seen_generation) {
          run_tick = true;
          break;
        }
        const bool slots = box.motion_slot || box.geometry_slot || box.height_slot || box.moved_slot;
        // At most one slot is taken per period, in the order listed, so a fast poster replaces its
        // waiting request instead of flooding the window with updates.
        if (clock.now_steady() >= deadline) {
          for (auto* slot : {&box.motion_slot, &box.geometry_slot, &box.height_slot, &box.moved_slot})
            if (*slot) {
              taken = std::move(**slot);
              slot->reset();
              break;
            }
          if (taken) break;
          if (is_active) {
            run_tick = true;
            break;
          }
        }
        // A new slot request wakes the loop only when it was idle with empty slots; otherwise the
        // deadline decides when it is taken.
        auto woken = [&] {
          return box.stopped || !box.visibility_queue.empty() ||
                 runtime_->generation.load() != state_.seen_generation ||
                 (!is_active && !slots && (box.motion_slot || box.geometry_slot || box.height_slot || box.moved_slot));
        };
        if (is_active || slots) (void)clock.wait_until(runtime_->point, lock, deadline, woken);
        else runtime_->point->cv.wait(lock, woken);
      }
    }
    const auto started = clock.now_steady();
    // Runs with the mutex released: on_restore locks it again, and posters must not wait for
    // window calls.
    if (taken) (void)handle(*taken);
    else if (run_tick) (void)tick();
    // Counted from the start of the work, so its duration is part of the period; a slow pass makes
    // the next one due at once but builds up no backlog.
    deadline = started + kTickPeriod;
  }
}

}  // namespace virel::overlay
